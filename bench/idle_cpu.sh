#!/bin/sh
# What the daemon costs of its own on the simulated board, in % of one core: at rest beside a
# minimal program that only wakes as the main loop (2 ms poll) and the 1 ms thread do
# (bench/idle_wake.c, built here), then with 8 pages (WebSocket clients, preview off), then
# with one RTSP viewer (raw, then JPEG, at D1 over TCP) beside what the viewer's work costs
# in-process (the viewer benchmarks of $build/ruzo_bench: the D1 picture of the simulated
# board's bars, its JPEG for that variant, packets and sends to a player over TCP; 25 pictures
# a second).
#   bench/idle_cpu.sh [build dir, default build] [seconds per run, default 10] [runs, default 5]
# CPU time is utime + stime of /proc/PID/stat over the same wall time; every figure is the
# median of the runs. Run it pinned (taskset -c 12,13); the daemon moves its main thread to
# CPU 1 and so does the minimal program. Needs cc, python3, ffmpeg, curl.
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-10}
runs=${3:-5}
command -v cc >/dev/null || { echo "no C compiler (apt-get install -y gcc)" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed (apt-get install -y ffmpeg)" >&2; exit 2; }
. bench/daemon.sh
bench_tree idle
cc -O2 -pthread -o "$tmp/idle_wake" bench/idle_wake.c
hz=$(getconf CLK_TCK)

ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# One run per line of "$tmp/NAME.runs": the % of a core of each PID over $secs seconds.
measure() {
  name=$1
  shift
  : >"$tmp/$name.runs"
  r=0
  while [ $r -lt "$runs" ]; do
    before=
    for p in "$@"; do before="$before $(ticks "$p")"; done
    sleep "$secs"
    after=
    for p in "$@"; do after="$after $(ticks "$p")"; done
    echo "$before|$after" | awk -v hz="$hz" -v s="$secs" -F'|' '{
      n = split($1, a, " "); split($2, b, " ")
      line = ""
      for (i = 1; i <= n; i++) line = line sprintf("%.3f ", (b[i] - a[i]) * 100 / hz / s)
      print line }' >>"$tmp/$name.runs"
    r=$((r + 1))
  done
}

# The median of column COL of "$tmp/NAME.runs".
median() { awk -v c="$2" '{ print $c }' "$tmp/$1.runs" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
runs_of() { awk -v c="$2" '{ printf "%s ", $c }' "$tmp/$1.runs"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# The daemon again on the same ports with the settings file $1.
restart_daemon() {
  kill "$pid" && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp/data" && mkdir -p "$tmp/data"
  printf '%s\n' "$1" >"$tmp/data/instellingen.json"
  bench_run_daemon
  sleep 2 # past the start-up work
}

printf '{"beeld_v":2,"prev":false}\n' >"$tmp/data/instellingen.json"
bench_start_daemon
"$tmp/idle_wake" &
wake=$!
pids="$wake"
sleep 2
measure idle "$pid" "$wake"
idle=$(median idle 1)
minimal=$(median idle 2)
kill "$wake"
pids=

# Eight pages: each reads every message and answers pings, as a browser would; from
# addresses of their own, since the daemon holds at most four pages of one peer.
python3 - "$port" 8 <<'EOF' &
import os, selectors, socket, struct, sys

port, n = int(sys.argv[1]), int(sys.argv[2])
sel = selectors.DefaultSelector()
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.%d" % (10 + i), 0))
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    sel.register(s, selectors.EVENT_READ, bytearray(head.split(b"\r\n\r\n", 1)[1]))


def frames(buf):
    while len(buf) >= 2:
        op, ln = buf[0] & 15, buf[1] & 127
        at = 2
        if ln == 126:
            if len(buf) < 4:
                return
            ln, at = struct.unpack(">H", buf[2:4])[0], 4
        elif ln == 127:
            if len(buf) < 10:
                return
            ln, at = struct.unpack(">Q", buf[2:10])[0], 10
        if len(buf) < at + ln:
            return
        yield op, bytes(buf[at:at + ln])
        del buf[:at + ln]


while True:
    for key, _ in sel.select():
        data = key.fileobj.recv(1 << 16)
        if not data:
            sys.exit("a page was closed")
        key.data.extend(data)
        for op, payload in frames(key.data):
            if op == 9:  # ping: a masked pong with its payload
                mask = os.urandom(4)
                key.fileobj.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask +
                                    bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
EOF
pages_pid=$!
pids="$pages_pid"
sleep 3
measure pages "$pid"
pages=$(median pages 1)
kill "$pages_pid"
pids=

# One viewer of each format, its pictures thrown away unread.
view() {
  restart_daemon "{\"beeld_v\":2,\"prev\":false,\"stream_fmt\":\"$1\",\"stream_res\":\"d1\"}"
  timeout $((secs * runs + 60)) ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://127.0.0.1:$rtsp_port/video" \
    -c copy -f null - 2>"$tmp/viewer.err" &
  viewer=$!
  pids="$viewer"
  sleep 3
  measure "view_$1" "$pid"
  kill "$viewer" 2>/dev/null || true
  wait "$viewer" 2>/dev/null || true
  pids=
}
view raw
view jpeg
raw=$(median view_raw 1)
jpeg=$(median view_jpeg 1)

# What a viewer's work costs in-process, per second of pictures: the copy out of frame
# memory, the WSS check and the frame filter, then the interleaved RTP send of every line;
# or the same picture's JPEG and its interleaved RTP send.
bench_cpu_us() {
  taskset -c 12,13 "$build/ruzo_bench" --benchmark_filter="^$1\$" --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="$1" '$1 == "\"" n "\"" { u = $5 == "ms" ? 1000 : $5 == "ns" ? 0.001 : 1; print $4 * u }'
}
raw_us=$(bench_cpu_us BM_ViewerRawD1Tcp)
jpeg_us=$(bench_cpu_us BM_ViewerJpegD1Tcp)
[ -n "$raw_us" ] && [ -n "$jpeg_us" ] || { echo "the viewer benchmarks did not run" >&2; exit 1; }
inproc_raw=$(awk -v a="$raw_us" 'BEGIN { printf "%.2f", a * 25 / 1e4 }')
inproc_jpeg=$(awk -v a="$jpeg_us" 'BEGIN { printf "%.2f", a * 25 / 1e4 }')
# The same work at the stream's pace, 25 pictures a second, for comparison only: each picture
# then starts on caches that other work had in between, as in the daemon.
paced_raw=$(awk -v a="$(bench_cpu_us BM_ViewerRawD1TcpAt25/iterations:125)" 'BEGIN { printf "%.2f", a * 25 / 1e4 }')
paced_jpeg=$(awk -v a="$(bench_cpu_us BM_ViewerJpegD1TcpAt25/iterations:125)" 'BEGIN { printf "%.2f", a * 25 / 1e4 }')
add_raw=$(awk -v a="$raw" -v b="$idle" 'BEGIN { printf "%.2f", a - b }')
add_jpeg=$(awk -v a="$jpeg" -v b="$idle" 'BEGIN { printf "%.2f", a - b }')

echo "runs of ${secs} s, % of one core (each run):"
echo "  minimal program    $(runs_of idle 2)"
echo "  daemon idle        $(runs_of idle 1)"
echo "  daemon, 8 pages    $(runs_of pages 1)"
echo "  daemon, raw viewer $(runs_of view_raw 1)"
echo "  daemon, jpeg viewer $(runs_of view_jpeg 1)"
printf '%-28s %8s %8s %7s %6s\n' figure ruzo anchor ratio goal
printf '%-28s %8s %8s %7s %6s\n' "idle / minimal program" "$idle" "$minimal" "$(ratio "$idle" "$minimal")" "1.2"
printf '%-28s %8s %8s %7s %6s\n' "8 pages / idle" "$pages" "$idle" "$(ratio "$pages" "$idle")" "1.5"
printf '%-28s %8s %8s %7s %6s\n' "raw viewer / in-process" "$add_raw" "$inproc_raw" "$(ratio "$add_raw" "$inproc_raw")" "1.5"
printf '%-28s %8s %8s %7s %6s\n' "jpeg viewer / in-process" "$add_jpeg" "$inproc_jpeg" "$(ratio "$add_jpeg" "$inproc_jpeg")" "1.5"
echo "in-process at 25 pictures a second (not the anchor): raw $paced_raw, jpeg $paced_jpeg"
