#!/usr/bin/env bash
# The Windows stage: cross-builds build/windows/rivlet.exe and its tests,
# checks the .exe needs no DLL beyond Windows' own, runs the tests under
# Wine, then holds the Linux and the Windows build to one another
# (scripts/cross-check.py; build the dev preset first).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

# Only the system's own libraries: everything else is linked in.
allowed='^(KERNEL32|msvcrt|ADVAPI32|ntdll)\.dll$'
dlls=$(x86_64-w64-mingw32-objdump -p build/windows/rivlet.exe | sed -n 's/^\s*DLL Name: //p')
echo "rivlet.exe imports: $(echo $dlls)"
if echo "$dlls" | grep -Evi "$allowed"; then
  echo "rivlet.exe needs a DLL that Windows does not have"
  exit 1
fi
x86_64-w64-mingw32-objdump -f build/windows/rivlet.exe | grep -q 'file format pei-x86-64'

ctest --preset windows -j "$jobs"
python3 scripts/cross-check.py
