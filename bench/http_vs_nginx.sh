#!/bin/sh
# A static 4 KiB file, one connection per request ("Connection: close"), requests per second
# of the daemon (fake-board mode) beside nginx on the same file, measured side by side.
#   bench/http_vs_nginx.sh [build dir, default build] [seconds, default 5] [rounds, default 5]
#                          [connections, default 8]
# Both servers run whole on one core (SERVER_CPU, default 3): nginx with one worker, keep-alive
# off, no access log; the daemon with every thread moved there after start-up. wrk runs on
# CLIENT_CPUS (default 12,13). Rounds alternate between the two; the medians and their ratio
# are printed last. Everything lives in a temporary directory; nginx gets its own
# configuration, pid file and logs there.
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-5}
rounds=${3:-5}
conns=${4:-8}
server_cpu=${SERVER_CPU:-3}
client_cpus=${CLIENT_CPUS:-12,13}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install -y wrk)" >&2; exit 2; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is not installed (apt-get install -y nginx-light)" >&2; exit 2; }
. bench/daemon.sh
bench_tree nginx
mkdir -p "$tmp/nginx"
head -c 4096 /dev/urandom | base64 -w 64 | head -c 4096 > "$tmp/www/file4k.txt"
# The daemon's six ports, then nginx's.
bench_start_daemon 7
nport=$((port + 6))

cat > "$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
master_process on;
user root;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  types { text/plain txt; }
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
  }
}
EOF
taskset -c "$server_cpu" "$nginx" -p "$tmp/nginx/" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" \
  2>>"$tmp/nginx/error.log" 3>&- &
pids="$pids $!"
i=0
until curl -s -o /dev/null "http://127.0.0.1:$nport/file4k.txt"; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "nginx did not start:" >&2; cat "$tmp/nginx/error.log" >&2; exit 1; }
  sleep 0.1
done
# The daemon binds its main loop to CPU 1 at start-up; the benchmark moves it back beside nginx.
taskset -a -p -c "$server_cpu" "$pid" >/dev/null
for url in "http://127.0.0.1:$port/file4k.txt" "http://127.0.0.1:$nport/file4k.txt"; do
  [ "$(curl -s "$url" | wc -c)" -eq 4096 ] || { echo "$url does not give the 4096-byte file" >&2; exit 1; }
done

rps() {
  taskset -c "$client_cpus" wrk -t2 -c"$conns" -d"${secs}s" -H "Connection: close" "$1" >"$tmp/wrk.out" 2>&1
  awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk.out"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$tmp/ruzo.rps"
: >"$tmp/nginx.rps"
r=1
while [ $r -le "$rounds" ]; do
  a=$(rps "http://127.0.0.1:$port/file4k.txt")
  grep -q "Socket errors" "$tmp/wrk.out" && sed -n '/Socket errors/p' "$tmp/wrk.out" | sed 's/^/  ruzo /' >&2
  b=$(rps "http://127.0.0.1:$nport/file4k.txt")
  grep -q "Socket errors" "$tmp/wrk.out" && sed -n '/Socket errors/p' "$tmp/wrk.out" | sed 's/^/  nginx /' >&2
  echo "$a" >>"$tmp/ruzo.rps"
  echo "$b" >>"$tmp/nginx.rps"
  echo "round $r: ruzo $a rps, nginx $b rps, ratio $(echo "$a $b" | awk '{ printf "%.2f", $1 / $2 }')" >&2
  r=$((r + 1))
done
ra=$(median <"$tmp/ruzo.rps")
rb=$(median <"$tmp/nginx.rps")
echo "static 4 KiB file, Connection: close, $conns connections, core $server_cpu, medians of $rounds x ${secs} s:"
echo "ruzo rps $ra"
echo "nginx rps $rb"
echo "ratio $(echo "$ra $rb" | awk '{ printf "%.2f", $1 / $2 }') (goal >= 1.00)"
