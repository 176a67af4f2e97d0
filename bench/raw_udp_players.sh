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
. bench/daemon.sh
bench_tree rawudp
# A settings file of the current version (beeld_v 2) that asks for raw pictures at D1.
printf '{"beeld_v":2,"stream_fmt":"raw","stream_res":"d1"}\n' > "$tmp/data/instellingen.json"
bench_start_daemon
url="rtsp://127.0.0.1:$rtsp_port/video"
bench_describe /video "raw/90000"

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
