#!/usr/bin/env bash
# Runs the dev build of rivlet under valgrind on the worked example: packs
# the worked tree, checks it gives the worked image, unpacks that image at
# offsets 0 and 16 and checks the trees match, then unpacks a damaged
# image, and lists and checks both and a dump searched for its image. Any memory error or leak (valgrind's exit status 99), or an error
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

# Listing and checking: the worked image is sound, the damaged one is not,
# and a dump without an image at the start offset gets its hint.
for mode in -l -c; do
  "${vg[@]}" "$bin" "$mode" "$tmp/at16.img" -f 16 >"$tmp/look.log"
  no_errors "$tmp/look.log"
  status=0
  "${vg[@]}" "$bin" "$mode" "$tmp/loop.img" >"$tmp/look.log" || status=$?
  [ "$status" -eq 1 ] || { echo "damaged image, $mode: exit status $status"; exit 1; }
  status=0
  "${vg[@]}" "$bin" "$mode" "$tmp/at16.img" >"$tmp/look.log" || status=$?
  [ "$status" -eq 1 ] || { echo "image not at the start offset, $mode: exit status $status"; exit 1; }
  grep -q '^; hint: image header on \[0x10\], use -f 0x10$' "$tmp/look.log"
done
echo "valgrind: worked tree packed, worked image unpacked, listed and checked, no errors or leaks"
