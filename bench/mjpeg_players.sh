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
. bench/daemon.sh
bench_tree mjpeg
# A settings file of the current version (beeld_v 2) that asks for JPEG pictures at D1.
printf '{"beeld_v":2,"stream_fmt":"jpeg","stream_res":"d1"}\n' > "$tmp/data/instellingen.json"
bench_start_daemon
url="rtsp://127.0.0.1:$rtsp_port/video"
bench_describe /video "JPEG/90000"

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
