#!/usr/bin/env bash
# OPC UA under a flood from peers that never log in: the same node-opcua good client reads one
# variable per round trip for a while, first without the flood, then with it (unfinished
# messages on 96 channels from 127.0.0.2 and .3, a CreateSession every 20 ms and 220 idle
# sockets from 127.0.0.4), against our server (libopcua3.so behind bench_opcua_server_host)
# holding 15000 variables with 15000 pushes a second round robin. Prints the read round trip
# p50/p99 of both, the server's resident memory before, at the peak of and after the flood,
# and last the ratio of the p99s (flood / none).
#   bench/opcua_flood.sh [build dir] [seconds per phase] [server core] [client core] [flood cores]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${1:-build}"
secs="${2:-15}"
server_core="${3:-2}"
client_core="${4:-3}"
flood_cores="${5:-4,5}"
n=15000
export NODE_PATH="$root/tests/opcua/node_modules"
export HOME="$(mktemp -d)"  # node-opcua's client certificate goes there
work=$(mktemp -d)
trap 'rm -rf "$HOME" "$work"; jobs -p | xargs -r kill 2>/dev/null || true' EXIT
[ -d "$NODE_PATH/node-opcua" ] || (cd tests/opcua && npm ci --no-audit --no-fund --loglevel=error)
cmake --build "$build" --target opcua3 bench_opcua_server_host bench_opcua_flood >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkfifo "$work/server_in" "$work/flood_in"
taskset -c "$server_core" "$build/bench/bench_opcua_server_host" "$build/lib" "$port" "$n" \
  < "$work/server_in" > "$work/server_out" 2>/dev/null &
server=$!
exec 7> "$work/server_in"
for _ in $(seq 1 600); do grep -q ready "$work/server_out" && break; sleep 0.1; done
echo "pace $n" >&7
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }
client() {
  taskset -c "$client_core" node bench/opcua_read_latency.js "opc.tcp://127.0.0.1:$port" "$n" "$secs" | tail -n 1
}
# The server's CPU seconds so far (user + system).
cpu() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$server/stat"; }

sleep 2
cpu0=$(cpu)
quiet=$(client)
cpu1=$(cpu)
before=$(rss)

taskset -c "$flood_cores" "$build/bench/bench_opcua_flood" "$port" < "$work/flood_in" > "$work/flood_out" 2>&1 &
flood=$!
exec 8> "$work/flood_in"
for _ in $(seq 1 100); do grep -q flooding "$work/flood_out" && break; sleep 0.1; done
peak=$before
( while kill -0 "$flood" 2>/dev/null; do rss; sleep 0.1; done ) > "$work/rss_samples" &
sampler=$!
sleep 3
cpu2=$(cpu)
flooded=$(client)
cpu3=$(cpu)
echo quit >&8
exec 8>&-
wait "$flood" || true
wait "$sampler" || true
peak=$(sort -n "$work/rss_samples" | tail -n 1)
# What the server keeps once the flood's sockets are gone.
sleep 5
after=$(rss)
echo "pace 0" >&7
echo quit >&7
exec 7>&-
wait "$server" || true

echo "without flood: $quiet"
echo "with flood:    $flooded"
grep '^flood' "$work/flood_out" || true
python3 - "$quiet" "$flooded" "$before" "${peak:-$before}" "$after" "$cpu0" "$cpu1" "$cpu2" "$cpu3" "$secs" <<'PY'
import json, sys
q, f = json.loads(sys.argv[1]), json.loads(sys.argv[2])
before, peak, after = (int(x) for x in sys.argv[3:6])
c0, c1, c2, c3, secs = (float(x) for x in sys.argv[6:11])
print(f"{'':22}{'without flood':>14}{'with flood':>12}")
print(f"{'reads':22}{q['reads']:14d}{f['reads']:12d}")
print(f"{'connect+session ms':22}{q['connectMs']:14.1f}{f['connectMs']:12.1f}")
print(f"{'read p50 ms':22}{q['p50']:14.3f}{f['p50']:12.3f}")
print(f"{'read p99 ms':22}{q['p99']:14.3f}{f['p99']:12.3f}")
print(f"{'server CPU share':22}{(c1 - c0) / secs:14.2f}{(c3 - c2) / secs:12.2f}")
print(f"server RSS kB: before {before}, peak {peak} (+{peak - before}), after {after} (+{after - before})")
print(f"ratio p99 with flood / without: {f['p99'] / q['p99']:.2f}")
PY
