#!/usr/bin/env bash
# OPC UA client benchmark. Our server (bench_opcua_server_host with libopcua3.so) pushes n
# changing Double variables as fast as it can; in the same run our client as the daemon runs it
# (bench_opcua_client_host: the client library, the binding, the client thread and the source
# update) and node-opcua's client, subscribed to all n variables, count the changes they take in
# per second: node-opcua once with the daemon's publishing interval of 250 ms and once with 20 ms,
# its best figure (the daemon's rate is bound by its turn: every tag at most once per publish
# call and 300 ms pause). Also: our connect time of n monitored items beside node-opcua's
# subscription of them, and the resident memory of the real daemon with one n-tag connection
# (beside the same project without one). Server and each client run on a core of their own.
#   bench/opcua_client.sh [build dir] [tags] [seconds of pushing] [first core]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${1:-build}"
n="${2:-15000}"
secs="${3:-10}"
core="${4:-1}"
export NODE_PATH="$root/tests/opcua/node_modules"
work=$(mktemp -d)
export HOME="$work"  # node-opcua's client certificate goes there
daemon_pids() {
  for p in $(pgrep -x dedirar 2>/dev/null); do
    { tr '\0' '\n' < "/proc/$p/environ"; } 2>/dev/null | grep -qx "HOME=$work/d" && echo "$p"
  done
  return 0
}
cleanup() {
  for p in $(daemon_pids); do kill -TERM "$p" 2>/dev/null || true; done
  jobs -p | xargs -r kill 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -d "$NODE_PATH/node-opcua" ] || (cd tests/opcua && npm ci --no-audit --no-fund --loglevel=error)
cmake --build "$build" --target opcua3 opcuacli4 bench_opcua_server_host bench_opcua_client_host dedirar >/dev/null

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 1 "$3"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; echo "no '$2' in $1" >&2; return 1; }

# The server, fed commands through a fifo.
port=$(free_port)
url="opc.tcp://127.0.0.1:$port"
mkfifo "$work/server.in"
taskset -c "$core" "$build/bench/bench_opcua_server_host" "$build/lib" "$port" "$n" < "$work/server.in" > "$work/server.out" 2>/dev/null &
exec 7> "$work/server.in"
wait_for "$work/server.out" ready 600

# Both clients subscribe, then the server pushes while they count.
taskset -c "$((core + 1))" "$build/bench/bench_opcua_client_host" "$build/lib" "$url" "$n" "$secs" > "$work/ours.out" &
ours=$!
taskset -c "$((core + 2))" node bench/opcua_client_bench.js "$url" "$n" "$secs" 250 subscribe-only > "$work/node.out" 2>/dev/null &
theirs=$!
taskset -c "$((core + 3))" node bench/opcua_client_bench.js "$url" "$n" "$secs" 20 subscribe-only > "$work/node20.out" 2>/dev/null &
theirs20=$!
wait_for "$work/ours.out" subscribed 1200
wait_for "$work/node.out" subscribed 1200
wait_for "$work/node20.out" subscribed 1200
echo "push $((secs + 5))" >&7
wait "$ours" "$theirs" "$theirs20"
wait_for "$work/server.out" pushed 300
pushed=$(grep '^pushed' "$work/server.out" | awk '{print $2}')

# The daemon's resident memory with one n-tag connection, and without the connection.
rss_of_daemon() {  # <url or ""> : prints VmRSS in kB once the daemon has run a while
  rm -rf "$work/d" && mkdir -p "$work/d/varevazad"
  ln -s "$root/$build/lib/libopcuacli4.so" "$work/d/varevazad/libopcuacli4.so"
  "$build/bench/bench_opcua_client_host" --project "$work/d/varevazad" "$1" "$n"
  HOME="$work/d" taskset -c "$((core + 1))" "$build/dedirar"
  wait_for "$work/d/varevazad/log_service.txt" "Полный запуск" 600
  sleep 10  # connected and every tag valued (the connect takes well below this)
  local p; p=$(daemon_pids)
  awk '/^VmRSS:/ {print $2}' "/proc/$p/status"
  kill -TERM "$p"
  for _ in $(seq 1 100); do [ -z "$(daemon_pids)" ] && break; sleep 0.1; done
}
rss_with=$(rss_of_daemon "$url")
rss_without=$(rss_of_daemon "")
echo "quit" >&7
exec 7>&-

echo "ours:       $(tail -n 1 "$work/ours.out")"
echo "node-opcua 250 ms: $(tail -n 1 "$work/node.out")"
echo "node-opcua 20 ms:  $(tail -n 1 "$work/node20.out")"
echo "server pushed $pushed values in $((secs + 5)) s"
/usr/bin/python3 - "$(tail -n 1 "$work/ours.out")" "$(tail -n 1 "$work/node.out")" "$(tail -n 1 "$work/node20.out")" \
  "$rss_with" "$rss_without" "$n" <<'PY'
import json, sys
a, b, c = (json.loads(x) for x in sys.argv[1:4])
rss_with, rss_without, n = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
best = max(b["changesPerSecond"], c["changesPerSecond"])
print(f"daemon RSS with one {n}-tag connection: {rss_with} kB ({rss_without} kB without the connection)")
print(f"connect of {n} monitored items: ours {a['connectMs']:.0f} ms; node-opcua's subscription {b['subscribeMs']:.0f} ms")
print(f"changes/s: node-opcua {b['changesPerSecond']:.0f} at 250 ms (ratio {a['changesPerSecond'] / max(b['changesPerSecond'], 1):.2f}), "
      f"{c['changesPerSecond']:.0f} at 20 ms")
print(f"CPU per change taken in: ours {a['cpuUsPerChange']:.2f} us; node-opcua {b['cpuUsPerChange']:.2f} us at 250 ms, "
      f"{c['cpuUsPerChange']:.2f} us at 20 ms")
# The daemon's turn (publish, the changed tags, a 300 ms pause) takes each tag at most once.
print(f"dedirar's ceiling at one value per tag per turn: {n / 0.3:.0f} changes/s (at most n per 300 ms)")
print(f"{'changes/s into tags':24}{'dedirar':>12}{'node-opcua':>12}{'ratio':>8}")
print(f"{'':24}{a['changesPerSecond']:12.0f}{best:12.0f}{a['changesPerSecond'] / max(best, 1):8.2f}")
PY
