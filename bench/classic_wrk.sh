#!/usr/bin/env bash
# The classic current-values page of 15000 tags beside the mimic server's feed of the same
# 15000 tags, requests per second with wrk on loopback; the servers pinned to cores 0-1, wrk
# to cores 2-3; the ratio last.
#   bench/classic_wrk.sh [build dir]     (default: build; needs bench_classic_server built there)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
server="$build/bench/bench_classic_server"
[ -x "$server" ] || { echo "build it first: cmake --build $build --target bench_classic_server" >&2; exit 1; }
work=$(mktemp -d /tmp/dedirar_classic_wrk.XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cport=$(free_port)
mport=$(free_port)
taskset -c 0,1 "$server" "$cport" "$mport" 15000 > "$work/server.out" &
pid=$!
for _ in $(seq 1 100); do grep -q READY "$work/server.out" 2>/dev/null && break; sleep 0.1; done
page="http://127.0.0.1:$cport/titek.php"
feed="http://127.0.0.1:$mport/all.json"
echo "page: $(curl -s "$page" | wc -c) bytes (windows-1251); feed: $(curl -s "$feed" | wc -c) bytes"

rps() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$1"; }
for c in 16 64; do
  echo "-- classic /titek.php, $c connections, 15 s"
  taskset -c 2,3 wrk -t2 -c$c -d15s "$page" | tee "$work/page$c.txt" | grep -E 'Requests/sec|Latency|Non-2xx'
  echo "-- mimic /all.json, $c connections, 15 s"
  taskset -c 2,3 wrk -t2 -c$c -d15s "$feed" | tee "$work/feed$c.txt" | grep -E 'Requests/sec|Latency|Non-2xx'
done
for c in 16 64; do
  awk -v a="$(rps "$work/page$c.txt")" -v b="$(rps "$work/feed$c.txt")" -v c="$c" \
    'BEGIN { printf "ratio page/feed requests per second, %d connections: %.2f\n", c, a / b }'
done
