#!/usr/bin/env bash
# Checks what a user installs: lints the manual page, builds the release
# preset and its Debian package, unpacks the package into a temporary root
# (dpkg -x, nothing on the system changes) and runs the installed binary on
# the bundled sample tree: pack it with the size limit of a Disk A, unpack
# it, compare the trees, and the same at a start offset. The browser page
# (preset web) is built first and must be in the package. When the windows
# preset exists, its .zip is built and its contents checked too.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "=== manual page"
bash scripts/lint-man.sh

echo "=== browser page"
# Built first, so that the packages ship it.
(cd web && npm ci --no-audit --no-fund --loglevel=error)
cmake --preset web >/dev/null
cmake --build --preset web -j "$(nproc)"

echo "=== release package"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
rm -f build/release/rivlet_*.deb
cpack --preset release >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; exit 1; }
debs=(build/release/rivlet_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one package, found: ${debs[*]}"; exit 1; }
deb=${debs[0]}
for field in Package Version Architecture Maintainer Section Depends Description; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || { echo "$deb: no $field field"; exit 1; }
done
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "rivlet_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] ||
  { echo "$deb: not named package_version_architecture.deb"; exit 1; }
echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"

root=$tmp/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin/rivlet
for f in usr/share/man/man1/rivlet.1.gz usr/share/doc/rivlet/copyright usr/share/rivlet/rivlet.html; do
  [ -s "$root/$f" ] || { echo "$deb: no $f"; exit 1; }
done
cmp "$root/usr/share/rivlet/rivlet.html" build/web/rivlet.html
grep -q "fflate" "$root/usr/share/doc/rivlet/copyright"
grep -q "Copyright (c) 2026 the Rivlet developers" "$root/usr/share/doc/rivlet/copyright"
zcat "$root/usr/share/man/man1/rivlet.1.gz" | cmp - doc/rivlet.1
"$bin" >"$tmp/banner.log"
head -n 1 "$tmp/banner.log" | grep -qx "Rivlet, version 7.0"

# Runs the installed binary; any error line or a failing status fails.
run() {
  local status=0
  "$bin" "$@" >"$tmp/run.log" || status=$?
  if [ "$status" -ne 0 ] || grep -q '^; error' "$tmp/run.log"; then
    cat "$tmp/run.log"
    echo "rivlet $*: exit status $status"
    exit 1
  fi
}
run sample/Disk_A "$tmp/disk.img" -p -s 3428652
run "$tmp/out" "$tmp/disk.img"
diff -r sample/Disk_A "$tmp/out"
run sample/Disk_A "$tmp/dump.bin" -p -f 1024
run "$tmp/out1024" "$tmp/dump.bin" -f 0x400
diff -r sample/Disk_A "$tmp/out1024"
cmp <(tail -c +1025 "$tmp/dump.bin") "$tmp/disk.img"
echo "installed rivlet packed and unpacked the sample tree"

if cmake --list-presets 2>/dev/null | grep -q '"windows"'; then
  echo "=== windows package"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$(nproc)"
  rm -f build/windows/rivlet-*.zip
  (cd build/windows && cpack -G ZIP) >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; exit 1; }
  zips=(build/windows/rivlet-*.zip)
  listing=$(cmake -E tar tf "${zips[0]}")
  names=$(sed 's|.*/||' <<<"$listing" | grep . | sort | tr '\n' ' ')
  [ "$names" = "LICENSE.txt MANUAL.txt NOTICES.txt README.txt rivlet.exe rivlet.html " ] ||
    { echo "${zips[0]}: holds $names"; exit 1; }
  # The texts are for Notepad and `type`: every line ends in CR LF, and the
  # README stays short.
  mkdir "$tmp/zip"
  (cd "$tmp/zip" && cmake -E tar xf "$OLDPWD/${zips[0]}")
  for f in README.txt MANUAL.txt LICENSE.txt NOTICES.txt; do
    file=$(find "$tmp/zip" -name "$f")
    lines=$(grep -c '' "$file")
    [ "$(grep -c $'\r$' "$file")" -eq "$lines" ] || { echo "$f: a line does not end in CR LF"; exit 1; }
    [ "$(tr -cd '\r' <"$file" | wc -c)" -eq "$lines" ] || { echo "$f: a stray CR"; exit 1; }
  done
  # Windows 7's Notepad reads a text without a byte-order mark in the ANSI
  # code page: each is ASCII, or UTF-8 with the mark.
  for f in README.txt MANUAL.txt LICENSE.txt NOTICES.txt; do
    file=$(find "$tmp/zip" -name "$f")
    if LC_ALL=C grep -qP '[\x80-\xFF]' "$file"; then
      [ "$(head -c 3 "$file" | od -An -tx1 | tr -d ' ')" = efbbbf ] || { echo "$f: UTF-8 without a byte-order mark"; exit 1; }
    fi
  done
  manual=$(tr -d '\r' <"$(find "$tmp/zip" -name MANUAL.txt)")
  grep -q '^WINDOWS$' <<<"$manual" || { echo "MANUAL.txt: no Windows section"; exit 1; }
  [ "$(grep -n '^WINDOWS$' <<<"$manual" | cut -d: -f1)" -lt "$(grep -n '^DESCRIPTION$' <<<"$manual" | cut -d: -f1)" ] ||
    { echo "MANUAL.txt: the Windows section is not first"; exit 1; }
  grep -q 'C:\\> rivlet' <<<"$manual" || { echo "MANUAL.txt: no cmd prompts"; exit 1; }
  ! grep -qE 'SIGHUP|/usr/share|\$ rivlet|set-user-ID' <<<"$manual" || { echo "MANUAL.txt: Linux-only text"; exit 1; }
  readme=$(find "$tmp/zip" -name README.txt)
  [ "$(grep -c '' "$readme")" -lt 150 ] || { echo "README.txt: 150 lines or more"; exit 1; }
  cmp <(tr -d '\r' <"$readme") doc/README-windows.txt || { echo "README.txt: not doc/README-windows.txt"; exit 1; }
  grep -q 'rivlet -c image' <(tr -d '\r' <"$(find "$tmp/zip" -name MANUAL.txt)") || { echo "MANUAL.txt: not the manual"; exit 1; }
  echo "$(basename "${zips[0]}"): $names"
fi
