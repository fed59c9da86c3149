#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzz target for a bounded time, one
# after the other. Fails on any crash, sanitizer report, failed check, leak,
# input slower than 5 s or run over 512 MB of memory.
#
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_TARGETS   targets to run (default "unpack roundtrip number scan")
#   FUZZ_WORK      where the grown corpora and crash inputs go
#                  (default build/fuzz/work; kept between runs)
#   FUZZ_MAX_LEN   largest input the fuzzer makes (default 8192)
#
# The targets unpack into a scratch folder under $FUZZ_WORK/scratch, emptied
# at the start of every run, so a killed run leaves nothing in $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-unpack roundtrip number scan}
work=${FUZZ_WORK:-build/fuzz/work}
max_len=${FUZZ_MAX_LEN:-8192}

scratch=$work/scratch
rm -rf "$scratch"
mkdir -p "$scratch"
export TMPDIR
TMPDIR=$(cd "$scratch" && pwd)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

for target in $targets; do
  echo "=== fuzz $target for ${seconds}s"
  mkdir -p "$work/$target" "$work/$target-crashes"
  # The round trip target starts from the images of the unpack target.
  inputs=(fuzz/corpus/"$target")
  [ "$target" = roundtrip ] && inputs=(fuzz/corpus/unpack fuzz/regressions/unpack)
  [ -d fuzz/regressions/"$target" ] && inputs+=(fuzz/regressions/"$target")
  # The grown corpus comes first: new inputs are written there.
  if ! build/fuzz/fuzz/"$target"_fuzz \
      -max_total_time="$seconds" -timeout=5 -rss_limit_mb=512 -max_len="$max_len" \
      -print_final_stats=1 -artifact_prefix="$work/$target-crashes/" \
      "$work/$target" "${inputs[@]}" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log"
    echo "fuzz $target failed: see $work/$target.log and $work/$target-crashes/"
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$work/$target.log"
done
