#!/bin/sh
# Four players pulling MJPEG D1 from the daemon in fake-board mode over loopback: the
# pictures each decodes in a minute of stream time, against the 25 a second sent.
#   bench/mjpeg_players.sh [build dir, default build] [seconds, default 60] [players, default 4]
# Run by hand. A player that misses a picture still ends at the same stream time, so
# fewer pictures than 25 a second means lost pictures.
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-60}
players=${3:-4}
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed (apt-get install -y ffmpeg)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is not installed (apt-get install -y curl)" >&2; exit 2; }
[ -x "$build/ruzo" ] || { echo "no $build/ruzo: build first" >&2; exit 2; }

tmp=$(mktemp -d /tmp/ruzo-mjpeg-XXXXXX)
pid=
pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
mkdir -p "$tmp/www" "$tmp/data" "$tmp/fir" "$tmp/nep"
printf 'body{margin:0}\n' > "$tmp/www/style.css"
# A settings file of the current version (beeld_v 2) that asks for JPEG pictures at D1.
printf '{"beeld_v":2,"stream_fmt":"jpeg","stream_res":"d1"}\n' > "$tmp/data/instellingen.json"

# Six consecutive ports that no parallel test takes (HTTP, RTSP, four RTP sources):
# hold_port.py keeps their locks until its stdin, this shell's fd 3, ends with the shell.
mkfifo "$tmp/hold.in" "$tmp/hold.out"
/usr/bin/python3 tests/support/hold_port.py 6 <"$tmp/hold.in" >"$tmp/hold.out" &
exec 3>"$tmp/hold.in"
read -r port <"$tmp/hold.out" || true
[ -n "$port" ] || { echo "no free test ports" >&2; exit 1; }
rtsp_port=$((port + 1)) rtp_base=$((port + 2))

RUZO_RTSP_POORT=$rtsp_port RUZO_RTP_POORT=$rtp_base "$build/ruzo" -n "$tmp/nep" -d "$tmp/data" -w "$tmp/www" \
  -r "$tmp/fir" -p "$port" 2>"$tmp/ruzo.log" 3>&- &
pid=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/style.css"; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "daemon did not start:" >&2; cat "$tmp/ruzo.log" >&2; exit 1; }
  sleep 0.1
done

url="rtsp://127.0.0.1:$rtsp_port/video"
python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), 5)
s.sendall(("DESCRIBE " + sys.argv[2] + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").encode())
print(s.recv(4096).decode(errors="replace"))' "$rtsp_port" "$url" | grep "JPEG/90000" >/dev/null ||
  { echo "the daemon does not describe JPEG video:" >&2; cat "$tmp/ruzo.log" >&2; exit 1; }

n=1
while [ $n -le "$players" ]; do
  timeout $((secs + 30)) ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url" -t "$secs" -fps_mode passthrough \
    -f null - -progress "$tmp/player$n.txt" 2>"$tmp/player$n.err" &
  pids="$pids $!"
  n=$((n + 1))
done
for p in $pids; do wait "$p" || true; done
pids=

want=$((25 * secs))
worst=$want
n=1
while [ $n -le "$players" ]; do
  got=$(awk -F= '$1 == "frame" { f = $2 } END { print f + 0 }' "$tmp/player$n.txt" 2>/dev/null || echo 0)
  echo "mjpeg player $n: $got of $want pictures in ${secs} s"
  [ -s "$tmp/player$n.err" ] && sed 's/^/  /' "$tmp/player$n.err" | head -5 >&2
  [ "$got" -lt "$worst" ] && worst=$got
  n=$((n + 1))
done
if [ "$worst" -eq 0 ]; then
  echo "no pictures at all: do the capture threads run in this build?" >&2
  exit 1
fi
# The first and last picture may fall either side of the stream-time bound.
[ $((want - worst)) -le 1 ] || { echo "pictures lost: the worst player has $worst of $want" >&2; exit 1; }
