#!/usr/bin/env bash
# Lints the manual page: fails on any control character in its source (a
# form feed once slipped in and rendered as stray letters) and on any
# warning groff gives, rendered for a terminal at a few widths, as pages,
# for print (the device that reports characters it cannot find), and as
# the Windows edition.
#   bash scripts/lint-man.sh [PAGE]      (default doc/rivlet.1)
set -euo pipefail
cd "$(dirname "$0")/.."
page=${1:-doc/rivlet.1}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Tabs separate the cells of a table; nothing else below a space belongs.
if LC_ALL=C grep -nP '[\x00-\x08\x0B-\x1F\x7F]' "$page" | cat -v >"$log"; [ -s "$log" ]; then
  cat "$log"
  echo "$page: control characters"
  exit 1
fi
for width in 64 80 120; do
  for pages in 0 1; do
    groff -t -ww -man -z -Tutf8 -rLL=${width}n -rcR=$((1 - pages)) "$page" 2>>"$log" || true
  done
done
for edition in 0 1; do  # 1: the Windows zip's MANUAL.txt
  groff -t -ww -man -z -Tps -rW$edition "$page" 2>>"$log" || true
  groff -t -ww -man -z -Tascii -rW$edition "$page" 2>>"$log" || true
done
if [ -s "$log" ]; then
  cat "$log"
  echo "$page: groff warnings"
  exit 1
fi
echo "$page: clean"
