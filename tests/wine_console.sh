#!/usr/bin/env bash
# What rivlet.exe does with a console, under Wine: output redirected to a
# file in the console's code page (866 for ru_RU, 437 for en_US, UTF-8
# after chcp 65001; UTF-8 with no console at all), a start from a script
# or with redirected output that never waits for a key, and a start alone
# on a console that does. Wine gives a process a
# console only under a terminal, so each run goes through script(1).
#   tests/wine_console.sh /path/to/rivlet.exe   (Wine's environment set)
set -euo pipefail
unix=$(realpath "$1")
exe="Z:${unix//\//\\}"  # as cmd names it
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

# A Cyrillic folder, an accented name, and a name in neither page.
mkdir -p "t/Мелодии"
printf 'hi' > "t/Мелодии/café.txt"
printf 'x' > "t/日本.txt"
wine "$unix" t img.bin -p > /dev/null

# Runs the listing with its output redirected inside cmd, under a terminal
# when a locale is given; leaves the bytes in out.txt.
list() {  # list LOCALE|none [chcp]
  rm -f out.txt
  local command="$exe -l img.bin > out.txt"
  [ -n "${2:-}" ] && command="chcp $2 > nul & $command"
  if [ "$1" = none ]; then
    wine cmd /c "$command" < /dev/null > /dev/null
  else
    LC_ALL=$1 timeout 120 script -qc "wine cmd /c \"$command\"" /dev/null < /dev/null > /dev/null
  fi
  [ -s out.txt ] || fail "no output ($*)"
}

list none
cp out.txt utf8.txt
grep -q "Мелодии/café.txt" utf8.txt || fail "no console: not UTF-8"
grep -q "日本.txt" utf8.txt || fail "no console: not UTF-8"

# The same lines in the page, '?' for what it lacks.
expect() {  # expect PAGE
  python3 -c 'import sys; sys.stdout.buffer.write(open("utf8.txt", encoding="utf-8", newline="").read().encode(sys.argv[1], "replace"))' "$1"
}
list ru_RU.UTF-8
expect cp866 | cmp -s - out.txt || fail "code page 866: $(od -c out.txt | head -20)"
grep -q "Мелодии" out.txt && fail "code page 866 got UTF-8"
grep -qa "caf?.txt" out.txt || fail "code page 866: no ? for é"
list en_US.UTF-8
expect cp437 | cmp -s - out.txt || fail "code page 437: $(od -c out.txt | head -20)"
grep -qa '??.txt' out.txt || fail "code page 437: no ? for 日本"
list ru_RU.UTF-8 65001
cmp -s utf8.txt out.txt || fail "code page 65001: not UTF-8"
# JSON lines are for programs: UTF-8 in any code page.
rm -f out.txt
LC_ALL=ru_RU.UTF-8 timeout 120 script -qc "wine cmd /c \"$exe -l img.bin -j > out.txt\"" /dev/null < /dev/null > /dev/null
grep -q '"path": "Мелодии/café.txt"' out.txt || fail "-j in code page 866: not UTF-8: $(od -c out.txt | head -20)"
grep -q '"path": "日本.txt"' out.txt || fail "-j in code page 866: not UTF-8"

# Started from a script (the console is cmd's too), and directly with the
# output going to a file: the banner as always, no prompt, no wait.
printf '@echo off\r\n%s\r\necho status %%errorlevel%%\r\n' "$exe" > banner.cmd
for start in "wine cmd /c banner.cmd" "wine '$unix' > direct.txt; cat direct.txt"; do
  out=$(LC_ALL=en_US.UTF-8 timeout 120 script -qc "$start" /dev/null < /dev/null) || fail "$start: did not end"
  case "$out" in *"Rivlet, version 7.0"*) ;; *) fail "$start: no banner: $out" ;; esac
  case "$out" in *"Press any key"*|*"command prompt"*) fail "$start: prompted: $out" ;; esac
done
# Alone on a console of its own, both streams on it (as a double-click
# gives it, whatever program started it): the banner, where to run it
# from, and a wait for a key, which the terminal then gives.
out=$( (sleep 5; printf 'x') | LC_ALL=en_US.UTF-8 timeout 120 script -qc "wine '$unix' DiskA full.bin" /dev/null) ||
  fail "own console: did not end"
case "$out" in *"command prompt"*"Press any key"*) ;; *) fail "own console: no prompt: $out" ;; esac
echo "console code pages and starts: ok"
