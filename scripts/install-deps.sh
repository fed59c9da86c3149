#!/usr/bin/env bash
# Installs with apt what a fresh Debian or Ubuntu machine lacks.
#   bash scripts/install-deps.sh          what a build needs: CMake, Ninja, a C++20 compiler
#   bash scripts/install-deps.sh --all    also what the tests and CI need: GoogleTest, valgrind,
#                                         groff and the Debian packaging tools, clang's fuzzer,
#                                         the MinGW-w64 cross compiler and Wine, Emscripten,
#                                         Node.js and Chromium (RIVLET_DEPS=all does the same)
# Runs apt-get through sudo unless it runs as root.
set -euo pipefail
all=${RIVLET_DEPS:-}
case "${1:-}" in
  --all) all=all ;;
  "") ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
if [ "$all" = all ]; then
  command -v clang++ >/dev/null || need+=(clang)
  command -v valgrind >/dev/null || need+=(valgrind)
  # The manual page's lint and the Debian package (cpack computes its
  # dependencies with dpkg-shlibdeps, which needs file and readelf).
  command -v groff >/dev/null && command -v tbl >/dev/null || need+=(groff-base)
  command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
  command -v file >/dev/null || need+=(file)
  command -v readelf >/dev/null || need+=(binutils)
  [ -e /usr/lib/x86_64-linux-gnu/libgtest.a ] || [ -e /usr/lib/libgtest.a ] || need+=(libgtest-dev)
  # The Windows build: the mingw-w64 cross compiler, and Wine to run its tests.
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
  command -v wine >/dev/null || need+=(wine)
  [ -x /usr/lib/wine/wine64 ] || need+=(wine64)
  [ -d /usr/src/googletest/googletest ] || need+=(libgtest-dev)
  command -v python3 >/dev/null || need+=(python3)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
  # The browser page: Emscripten to build it, Node.js and npm for its build
  # and its tests, Chromium and Firefox ESR to run them in (headless;
  # puppeteer-core downloads no browser of its own).
  command -v em++ >/dev/null || need+=(emscripten)
  command -v node >/dev/null || need+=(nodejs)
  command -v npm >/dev/null || need+=(npm)
  command -v chromium >/dev/null || need+=(chromium)
  command -v firefox-esr >/dev/null || need+=(firefox-esr)
fi
[ ${#need[@]} -gt 0 ] || exit 0
echo "installing: ${need[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "not root and no sudo: install ${need[*]} as root" >&2; exit 1; }
  as_root=(sudo)
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
