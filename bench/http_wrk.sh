#!/bin/sh
# Requests per second for a small static file: wrk against the daemon in fake-board mode.
#   bench/http_wrk.sh [build dir, default build] [seconds, default 5] [connections, default 8]
# Every response closes its connection, so this measures accept + request + close.
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-5}
conns=${3:-8}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install -y wrk)" >&2; exit 2; }
. bench/daemon.sh
bench_tree wrk
bench_start_daemon

out=$(wrk -t2 -c"$conns" -d"${secs}s" "http://127.0.0.1:$port/style.css")
echo "$out" >&2
echo "$out" | awk '/^Requests\/sec:/ { printf "http static file: %s requests/s\n", $2 }'
