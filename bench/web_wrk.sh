#!/usr/bin/env bash
# HTTP benchmarks of the mimic server with wrk on loopback:
#   (a) 300 clients each polling a 50-tag scheme feed once a second: latency percentiles;
#   (b) the feed of all 15000 tags, requests per second, beside Debian's nginx serving a static
#       file of the same size in the same run.
#   bench/web_wrk.sh [build dir]     (default: build; needs bench_web_server built there)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
server="$build/bench/bench_web_server"
[ -x "$server" ] || { echo "build bench_web_server first: cmake --build $build --target bench_web_server" >&2; exit 1; }
work=$(mktemp -d /tmp/dedirar_web_wrk.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
auth="Authorization: Basic YmVuY2g6YmVuY2gtcGFzcw=="

port=$(free_port)
"$server" "$port" 15000 > "$work/server.out" &
pids+=($!)
for _ in $(seq 1 100); do grep -q READY "$work/server.out" 2>/dev/null && break; sleep 0.1; done
url="http://127.0.0.1:$port"

echo "== (a) 300 clients, one scheme-feed request per client per second (50 tags), 30 s"
curl -s -H "$auth" "$url/1.json" -o "$work/scheme.json"
echo "scheme feed: $(wc -c < "$work/scheme.json") bytes"
wrk -t4 -c300 -d30s --latency -s bench/web_poll.lua "$url/1.json" | tee "$work/a.txt"

echo
echo "== (b) feed of all 15000 tags beside nginx serving a file of the same size"
curl -s -H "$auth" "$url/all.json" -o "$work/all.json"
size=$(wc -c < "$work/all.json")
echo "all feed: $size bytes"
mkdir -p "$work/www"
chmod 755 "$work" "$work/www"
cp "$work/all.json" "$work/www/static.json"
chmod 644 "$work/www/static.json"
nport=$(free_port)
cat > "$work/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx_error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
  }
}
NGINX
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work"
for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$nport/static.json" && break; sleep 0.1; done
for c in 16 64; do
  echo "-- dedirar /all.json, $c connections, 15 s"
  wrk -t4 -c$c -d15s -H "$auth" "$url/all.json" | grep -E 'Requests/sec|Transfer/sec|Latency|Non-2xx'
  echo "-- nginx static file of $size bytes, $c connections, 15 s"
  wrk -t4 -c$c -d15s "http://127.0.0.1:$nport/static.json" | grep -E 'Requests/sec|Transfer/sec|Latency|Non-2xx'
done
