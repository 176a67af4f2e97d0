#!/bin/bash
# Runs libFuzzer targets for a fixed number of executions each and prints a table:
#   bench/fuzz_all.sh [executions, default 10000000] [target ...]   (default: every target)
# Environment: FUZZ_JOBS targets at a time (default 3), FUZZ_BUILD_DIR (build-fuzz),
# FUZZ_KEEP=1 merges the inputs that reached new edges into fuzz/corpus/<short name>.
# Pin it with taskset; the fuzzers inherit the CPU set. Work corpora and crash inputs stay
# in the build directory (bench-<target>/, bench-<target>-crash-*).
set -e
cd "$(dirname "$0")/.."
runs=${1:-10000000}
shift || true
dir=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-3}
# The list of tools/fuzz.sh: target:short name.
all=$(sed -n '/^targets="/,/"$/p' tools/fuzz.sh | tr -d '"' | sed 's/^targets=//')
pick=""
for pair in $all; do
  if [ $# -eq 0 ] || [[ " $* " == *" ${pair%%:*} "* ]]; then pick="$pick $pair"; fi
done
[ -n "$pick" ] || { echo "fuzz_all: no such target: $*" >&2; exit 2; }
CC=clang CXX=clang++ cmake -S . -B "$dir" -DRUZO_FUZZ=ON -DRUZO_BENCH=OFF >/dev/null
# shellcheck disable=SC2046
cmake --build "$dir" -j4 --target $(for p in $pick; do printf '%s ' "${p%%:*}"; done) >/dev/null

one() {
  local target=${1%%:*} short=${1##*:}
  local work="$dir/bench-$target" log="$dir/bench-$target.log"
  rm -rf "$work" "$dir/bench-$target"-crash-* "$dir/bench-$target"-leak-* "$dir/bench-$target"-timeout-* \
    "$dir/bench-$target"-oom-*
  mkdir -p "$work"
  local start=$SECONDS
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$dir/$target" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/bench-$target-" "$work" "fuzz/corpus/$short" >"$log" 2>&1 || true
  echo "seconds: $((SECONDS - start))" >>"$log"
  if [ "${FUZZ_KEEP:-0}" = 1 ]; then
    # Edges only (no hit counts): the kept corpus stays small.
    "$dir/$target" -merge=1 -use_counters=0 "fuzz/corpus/$short" "$work" >>"$log" 2>&1 || true
  fi
}

running=0
for pair in $pick; do
  one "$pair" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

printf '%-22s %12s %8s %8s %10s %8s\n' target executions crashes seconds "corpus kB" files
for pair in $pick; do
  target=${pair%%:*} short=${pair##*:} log="$dir/bench-$target.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  secs=$(sed -n 's/^seconds: //p' "$log" | tail -1)
  crashes=$(find "$dir" -maxdepth 1 -name "bench-$target-*" ! -name '*.log' | wc -l)
  kb=$(($(find "fuzz/corpus/$short" -type f -exec cat {} + | wc -c) / 1024))
  files=$(find "fuzz/corpus/$short" -type f | wc -l)
  printf '%-22s %12s %8s %8s %10s %8s\n' "$target" "${execs:-0}" "$crashes" "$secs" "$kb" "$files"
done
