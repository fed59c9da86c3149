#!/usr/bin/env bash
# Builds and runs every test: the debug build (warnings are errors), the
# worked example under valgrind, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the manual page and the release
# package, the Windows build under Wine, the browser page in headless
# Chromium and Firefox ESR, and each fuzz target for a bounded
# time (FUZZ_SECONDS, default 45 s each here, 60 s when fuzz.sh runs alone).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --all
jobs=$(nproc)
for preset in dev asan; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = dev ]; then
    echo "=== valgrind"
    bash scripts/valgrind.sh
  fi
done
bash scripts/package-test.sh
echo "=== windows"
bash scripts/windows.sh
bash scripts/web.sh
echo "=== fuzz"
FUZZ_SECONDS=${FUZZ_SECONDS:-45} bash scripts/fuzz.sh
