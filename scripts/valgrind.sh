#!/usr/bin/env bash
# Runs the dev build of rivlet under valgrind on the worked example: packs
# the worked tree, checks it gives the worked image, unpacks that image at
# offsets 0 and 16 and checks the trees match, then unpacks a damaged
# image. Any memory error or leak (valgrind's exit status 99), or an error
# line from the tool on the worked example, fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/dev/rivlet
[ -x "$bin" ] || { echo "build the dev preset first"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
vg=(valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all
    --errors-for-leak-kinds=definite,indirect,possible)

# The worked tree: a.txt, bb.bin, d1/x, the empty directories d1/e and d22.
mkdir -p "$tmp/worked/d1/e" "$tmp/worked/d22"
printf 'hello' >"$tmp/worked/a.txt"
printf '\001\002\003\004' >"$tmp/worked/bb.bin"
: >"$tmp/worked/d1/x"

"${vg[@]}" "$bin" "$tmp/worked" "$tmp/worked.img" -p >"$tmp/pack.log"
no_errors() { if grep '^; error' "$1"; then exit 1; fi; }
no_errors "$tmp/pack.log"
# The unpack seed of the worked image is its offset byte (0), then the image.
tail -c +2 fuzz/corpus/unpack/worked | cmp - "$tmp/worked.img"

for offset in 0 16; do
  { head -c "$offset" /dev/zero; cat "$tmp/worked.img"; } >"$tmp/at$offset.img"
  "${vg[@]}" "$bin" "$tmp/out$offset" "$tmp/at$offset.img" -f "$offset" >"$tmp/unpack.log"
  no_errors "$tmp/unpack.log"
  diff -r "$tmp/worked" "$tmp/out$offset"
done
# A damaged image: the reader's error paths under valgrind too.
tail -c +2 fuzz/corpus/unpack/loop-to-root >"$tmp/loop.img"
status=0
"${vg[@]}" "$bin" "$tmp/loop" "$tmp/loop.img" >"$tmp/loop.log" || status=$?
[ "$status" -eq 1 ] || { echo "damaged image: exit status $status"; exit 1; }
grep -q '^; error: section already extracted' "$tmp/loop.log"
echo "valgrind: worked tree packed and worked image unpacked, no errors or leaks"
