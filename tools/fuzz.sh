#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time:
#   tools/fuzz.sh [seconds per target, default $FUZZ_SECONDS or 20]
# Seeds come from fuzz/corpus/<short name>; new inputs stay in the build directory. The
# page, REST, settings, box and firmware targets run the daemon's handlers on the
# simulated board inside a temporary tree, with a host runner that refuses every
# command; the RTSP and box targets talk over a socketpair. A crash
# input is left in the build directory: copy it into fuzz/corpus/<target>/ as a
# regression case once fixed (the test suite replays that corpus).
set -e
cd "$(dirname "$0")/.."
secs=${1:-${FUZZ_SECONDS:-20}}
dir=${FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$dir" -DRUZO_FUZZ=ON -DRUZO_BENCH=OFF >/dev/null
# target:short name, the corpus directory; bench/fuzz_all.sh runs the same list.
targets="http_request_fuzz:http ws_frame_fuzz:ws page_message_fuzz:page rest_request_fuzz:rest settings_load_fuzz:settings
rtsp_request_fuzz:rtsp box_line_fuzz:box render_message_fuzz:render firmware_index_fuzz:firmware ntp_answer_fuzz:ntp"
# shellcheck disable=SC2086
cmake --build "$dir" -j"$(nproc)" --target $(for p in $targets; do printf '%s ' "${p%%:*}"; done)
for pair in $targets; do
  target=${pair%%:*}
  seeds=fuzz/corpus/${pair##*:}
  work="$dir/corpus-$target"
  mkdir -p "$work"
  echo "fuzz: $target for ${secs}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$dir/$target" -max_total_time="$secs" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/$target-" "$work" "$seeds"
done
