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
[ -x "$build/ruzo" ] || { echo "no $build/ruzo: build first" >&2; exit 2; }

tmp=$(mktemp -d /tmp/ruzo-wrk-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
mkdir -p "$tmp/www" "$tmp/data" "$tmp/fir" "$tmp/nep"
printf 'body{margin:0;font-family:sans-serif}\n' > "$tmp/www/style.css"
# Six consecutive ports that no parallel test takes (HTTP, RTSP, four RTP sources):
# hold_port.py keeps their locks until its stdin, this shell's fd 3, ends with the shell.
mkfifo "$tmp/hold.in" "$tmp/hold.out"
/usr/bin/python3 tests/support/hold_port.py 6 <"$tmp/hold.in" >"$tmp/hold.out" &
exec 3>"$tmp/hold.in"
read -r port <"$tmp/hold.out" || true
[ -n "$port" ] || { echo "no free test ports" >&2; exit 1; }

RUZO_RTSP_POORT=$((port + 1)) RUZO_RTP_POORT=$((port + 2)) "$build/ruzo" -n "$tmp/nep" -d "$tmp/data" \
  -w "$tmp/www" -r "$tmp/fir" -p "$port" 2>"$tmp/ruzo.log" 3>&- &
pid=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/style.css"; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "daemon did not start:" >&2; cat "$tmp/ruzo.log" >&2; exit 1; }
  sleep 0.1
done

out=$(wrk -t2 -c"$conns" -d"${secs}s" "http://127.0.0.1:$port/style.css")
echo "$out" >&2
echo "$out" | awk '/^Requests\/sec:/ { printf "http static file: %s requests/s\n", $2 }'
