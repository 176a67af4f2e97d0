# Sourced by the bench scripts that run the daemon in fake-board mode over loopback.
#   bench_tree NAME           a temporary tree in $tmp (www, data, fir, nep), removed at exit
#                             with the daemon ($pid) and the scripts' players ($pids)
#   bench_start_daemon [N]    N (default six) consecutive ports no parallel test takes ($port
#                             for HTTP, $rtsp_port, four RTP sources from $rtp_base, then any
#                             the script uses itself), the daemon on them
#   bench_run_daemon          the daemon (again) on those ports, waiting until it answers
#   bench_describe PATH TEXT  fails unless DESCRIBE of rtsp://…PATH answers with TEXT
# Needs $build (the build directory) and curl.

bench_tree() {
  [ -x "$build/ruzo" ] || { echo "no $build/ruzo: build first" >&2; exit 2; }
  command -v curl >/dev/null || { echo "curl is not installed (apt-get install -y curl)" >&2; exit 2; }
  tmp=$(mktemp -d "/tmp/ruzo-$1-XXXXXX")
  pid=
  pids=
  trap bench_cleanup EXIT INT TERM
  mkdir -p "$tmp/www" "$tmp/data" "$tmp/fir" "$tmp/nep"
  printf 'body{margin:0}\n' > "$tmp/www/style.css"
}

bench_cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}

bench_start_daemon() {
  # hold_port.py keeps the ports' locks until its stdin, this shell's fd 3, ends with the shell.
  mkfifo "$tmp/hold.in" "$tmp/hold.out"
  /usr/bin/python3 tests/support/hold_port.py "${1:-6}" <"$tmp/hold.in" >"$tmp/hold.out" &
  exec 3>"$tmp/hold.in"
  read -r port <"$tmp/hold.out" || true
  [ -n "$port" ] || { echo "no free test ports" >&2; exit 1; }
  rtsp_port=$((port + 1)) rtp_base=$((port + 2))
  bench_run_daemon
}

bench_run_daemon() {
  RUZO_RTSP_POORT=$rtsp_port RUZO_RTP_POORT=$rtp_base "$build/ruzo" -n "$tmp/nep" -d "$tmp/data" -w "$tmp/www" \
    -r "$tmp/fir" -p "$port" 2>"$tmp/ruzo.log" 3>&- &
  pid=$!
  i=0
  until curl -s -o /dev/null "http://127.0.0.1:$port/style.css"; do
    i=$((i + 1))
    [ $i -gt 100 ] && { echo "daemon did not start:" >&2; cat "$tmp/ruzo.log" >&2; exit 1; }
    sleep 0.1
  done
}

bench_describe() {
  python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), 5)
s.sendall(("DESCRIBE " + sys.argv[2] + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").encode())
print(s.recv(4096).decode(errors="replace"))' "$rtsp_port" "rtsp://127.0.0.1:$rtsp_port$1" | grep "$2" >/dev/null ||
    { echo "the daemon does not describe $2:" >&2; cat "$tmp/ruzo.log" >&2; exit 1; }
}
