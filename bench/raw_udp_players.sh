#!/bin/sh
# Raw 4:2:2 D1 over UDP from the daemon in fake-board mode to ffmpeg and GStreamer's
# rtspsrc, each at its default receive buffer, over loopback: the pictures each gets in
# the given stream time and the packets each reports lost.
#   bench/raw_udp_players.sh [build dir, default build] [seconds, default 60]
# Run by hand. A picture is 576 packets sent within half the picture period; a player whose
# buffer overflows reports missed packets and decodes fewer than 25 pictures a second.
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-60}
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed (apt-get install -y ffmpeg)" >&2; exit 2; }
command -v gst-launch-1.0 >/dev/null || { echo "GStreamer is not installed (apt-get install -y gstreamer1.0-tools gstreamer1.0-plugins-good)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is not installed (apt-get install -y curl)" >&2; exit 2; }
[ -x "$build/ruzo" ] || { echo "no $build/ruzo: build first" >&2; exit 2; }

tmp=$(mktemp -d /tmp/ruzo-rawudp-XXXXXX)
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
# A settings file of the current version (beeld_v 2) that asks for raw pictures at D1.
printf '{"beeld_v":2,"stream_fmt":"raw","stream_res":"d1"}\n' > "$tmp/data/instellingen.json"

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
print(s.recv(4096).decode(errors="replace"))' "$rtsp_port" "$url" | grep "raw/90000" >/dev/null ||
  { echo "the daemon does not describe raw video:" >&2; cat "$tmp/ruzo.log" >&2; exit 1; }

# ffmpeg logs every gap in the sequence numbers ("RTP: missed N packets"); GStreamer's
# jitter buffer logs each packet it declares lost.
timeout $((secs + 30)) ffmpeg -nostdin -v warning -rtsp_transport udp -i "$url" -t "$secs" -fps_mode passthrough \
  -f null - -progress "$tmp/ffmpeg.txt" 2>"$tmp/ffmpeg.err" &
pids="$pids $!"
frames=$((25 * secs))
GST_DEBUG=rtpjitterbuffer:5 GST_DEBUG_NO_COLOR=1 timeout $((secs + 30)) gst-launch-1.0 rtspsrc location="$url" \
  protocols=udp ! rtpvrawdepay ! fakesink num-buffers=$frames silent=false -v >"$tmp/gst.out" 2>"$tmp/gst.err" &
pids="$pids $!"
for p in $pids; do wait "$p" || true; done
pids=

ff_pictures=$(awk -F= '$1 == "frame" { f = $2 } END { print f + 0 }' "$tmp/ffmpeg.txt" 2>/dev/null || echo 0)
ff_missed=$(grep -o 'missed [0-9]* packets' "$tmp/ffmpeg.err" | awk '{ s += $2 } END { print s + 0 }')
ff_errors=$(grep -c -v 'missed [0-9]* packets' "$tmp/ffmpeg.err" || true)
gst_pictures=$(grep -c 'chain' "$tmp/gst.out" || true)
gst_lost=$(grep -c -i 'lost packet\|Packet #[0-9]* lost\|packet-lost' "$tmp/gst.err" || true)
echo "ffmpeg:    $ff_pictures of $frames pictures, $ff_missed packets missed, $ff_errors other warnings"
echo "gstreamer: $gst_pictures of $frames pictures, $gst_lost packets lost"
[ "$ff_errors" -gt 0 ] && head -5 "$tmp/ffmpeg.err" >&2
[ "$ff_pictures" -gt 0 ] && [ "$gst_pictures" -gt 0 ] || { echo "a player got no pictures" >&2; exit 1; }
