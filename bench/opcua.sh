#!/usr/bin/env bash
# OPC UA benchmark: the same node-opcua client against our server (libopcua3.so behind
# bench_opcua_server_host) and against node-opcua's own server, both holding the same 15000
# variables: browse+read time of all variables, data changes per second delivered to one
# subscription of all of them while the server pushes, and the servers' resident memory.
#   bench/opcua.sh [build dir] [variables] [seconds of pushing]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${1:-build}"
n="${2:-15000}"
secs="${3:-10}"
export NODE_PATH="$root/tests/opcua/node_modules"
export HOME="$(mktemp -d)"  # node-opcua's client certificate goes there
trap 'rm -rf "$HOME"; jobs -p | xargs -r kill 2>/dev/null || true' EXIT
[ -d "$NODE_PATH/node-opcua" ] || (cd tests/opcua && npm ci --no-audit --no-fund --loglevel=error)
cmake --build "$build" --target opcua3 bench_opcua_server_host >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# run_one <name> <server command...>: prints "<name> <json from the client> rss=<kB>"
run_one() {
  local name="$1"; shift
  local port; port=$(free_port)
  local fifo_in; fifo_in=$(mktemp -u); mkfifo "$fifo_in"
  local out; out=$(mktemp)
  "$@" "$port" "$n" < "$fifo_in" > "$out" 2>/dev/null &
  local pid=$!
  exec 7> "$fifo_in"
  for _ in $(seq 1 600); do grep -q ready "$out" && break; sleep 0.1; done
  local client_out; client_out=$(mktemp)
  node bench/opcua_client_bench.js "opc.tcp://127.0.0.1:$port" "$n" "$secs" > "$client_out" 2>/dev/null &
  local cpid=$!
  for _ in $(seq 1 1200); do grep -q subscribed "$client_out" && break; sleep 0.1; done
  echo "push $((secs + 2))" >&7
  wait "$cpid"
  for _ in $(seq 1 300); do grep -q pushed "$out" && break; sleep 0.1; done
  echo "rss" >&7
  for _ in $(seq 1 100); do grep -q '^rss' "$out" && break; sleep 0.1; done
  echo "quit" >&7
  exec 7>&-
  wait "$pid" || true
  echo "$name $(tail -n 1 "$client_out") $(grep '^pushed' "$out") $(grep '^rss' "$out") kB"
  rm -f "$fifo_in" "$out" "$client_out"
}

ours=$(run_one dedirar "$build/bench/bench_opcua_server_host" "$build/lib")
theirs=$(run_one node-opcua node bench/opcua_node_server.js)
echo "$ours"
echo "$theirs"
python3 - "$ours" "$theirs" <<'PY'
import json, re, sys
def parse(line):
    j = json.loads(line[line.index("{"):line.rindex("}") + 1])
    j["rss"] = int(re.search(r"rss (\d+)", line).group(1))
    return j
a, b = parse(sys.argv[1]), parse(sys.argv[2])
print(f"{'':12}{'dedirar':>14}{'node-opcua':>14}{'ratio':>8}")
print(f"{'browse+read ms':12}{a['browseReadMs']:14.0f}{b['browseReadMs']:14.0f}{b['browseReadMs']/a['browseReadMs']:8.1f}")
print(f"{'changes/s':12}{a['changesPerSecond']:14.0f}{b['changesPerSecond']:14.0f}{a['changesPerSecond']/max(b['changesPerSecond'],1):8.1f}")
print(f"{'RSS kB':12}{a['rss']:14d}{b['rss']:14d}{b['rss']/a['rss']:8.1f}")
PY
