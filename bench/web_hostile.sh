#!/usr/bin/env bash
# The mimic server's good client with and without 1000 idle and trickling sockets from another
# address, in one run: latency p50/p99 of a kept-alive client, the server's RSS before, at its
# peak and after. The server and the load run pinned to cores of their own.
#   bench/web_hostile.sh [build dir] [server core] [client core] [document]
#   (defaults: build, 2, 3, /all.json; needs bench_web_server and bench_web_hostile built)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
score="${2:-2}"
ccore="${3:-3}"
doc="${4:-/all.json}"
server="$build/bench/bench_web_server"
client="$build/bench/bench_web_hostile"
for b in "$server" "$client"; do
  [ -x "$b" ] || { echo "build it first: cmake --build $build --target $(basename "$b")" >&2; exit 1; }
done
work=$(mktemp -d /tmp/dedirar_web_hostile.XXXXXX)
spid=""
cleanup() {
  [ -n "$spid" ] && kill "$spid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
taskset -c "$score" "$server" "$port" 15000 > "$work/server.out" &
spid=$!
for _ in $(seq 1 100); do grep -q READY "$work/server.out" 2>/dev/null && break; sleep 0.1; done
echo "server on core $score (pid $spid), client and attacker on core $ccore"
taskset -c "$ccore" "$client" "$port" "$spid" "$doc" 2000
