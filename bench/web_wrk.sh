#!/usr/bin/env bash
# HTTP benchmarks of the mimic server with wrk on loopback, server and load generator pinned:
#   (a) 300 clients each polling a 50-tag scheme feed once a second: latency percentiles;
#   (b) the feed of all 15000 tags (texts changing 15000 a second, round robin) beside Debian's
#       nginx serving a static file of the same bytes, in the same run, each server on the same
#       two cores, keep-alive on both sides: requests/s, p99, and the ratio last.
#   bench/web_wrk.sh [build dir]     (default: build; needs bench_web_server built there)
# SERVER_CPUS and LOAD_CPUS choose the cores (default 2,3 and 4,5); SECONDS_EACH the length of
# each run (default 10), ROUNDS the number of alternating rounds (default 3; medians reported).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
server_cpus="${SERVER_CPUS:-2,3}"
load_cpus="${LOAD_CPUS:-4,5}"
secs="${SECONDS_EACH:-10}"
server="$build/bench/bench_web_server"
[ -x "$server" ] || { echo "build bench_web_server first: cmake --build $build --target bench_web_server" >&2; exit 1; }
ncpu=$(awk -F, '{print NF}' <<<"$server_cpus")
work=$(mktemp -d /tmp/dedirar_web_wrk.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

. bench/wrk_common.sh
load() { taskset -c "$load_cpus" "$@"; }

echo "server cores $server_cpus, wrk cores $load_cpus; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
port=$(free_port)
taskset -c "$server_cpus" "$server" "$port" 15000 15000 > "$work/server.out" &
pids+=($!)
for _ in $(seq 1 100); do grep -q READY "$work/server.out" 2>/dev/null && break; sleep 0.1; done
url="http://127.0.0.1:$port"

echo "== (a) 300 clients, one scheme-feed request per client per second (50 tags), 30 s"
curl -s -H "$auth" "$url/1.json" -o "$work/scheme.json"
echo "scheme feed: $(wc -c < "$work/scheme.json") bytes"
load wrk -t2 -c300 -d30s --latency -s bench/web_poll.lua "$url/1.json" | tee "$work/a.txt"

echo
echo "== (b) feed of all 15000 tags beside nginx serving a file of the same bytes"
curl -s -H "$auth" "$url/all.json" -o "$work/all.json"
size=$(wc -c < "$work/all.json")
echo "all feed: $size bytes"
mkdir -p "$work/www"
cp "$work/all.json" "$work/www/static.json"
nport=$(free_port)
start_nginx "$work" "$nport" "$server_cpus" "$ncpu"
curl -s "http://127.0.0.1:$nport/static.json" -o "$work/nginx.json"
cmp "$work/all.json" "$work/nginx.json" || { echo "nginx does not send the feed's bytes" >&2; exit 1; }
# The feed keeps its size while its texts change; a reply of another size would skew the figures.
curl -s -H "$auth" "$url/all.json" -o "$work/all2.json"
[ "$(wc -c < "$work/all2.json")" = "$size" ] || { echo "the feed changed its size" >&2; exit 1; }
cmp -s "$work/all.json" "$work/all2.json" && echo "note: the feed's texts did not change between two fetches"
echo "same bytes: $size (cmp ok)"

# run <name> <url> [header]: wrk with latency; appends "req/s p99_ms non2xx cpu%" to $work/<name>
run() {
  local name="$1" u="$2"; shift 2
  local out="$work/$name.txt" procs
  if [[ $name == dedirar* ]]; then procs="${pids[0]}"; else procs="$(nginx_workers "$work")"; fi
  local t0; t0=$(cpu_ticks $procs)
  load wrk -t2 -c"$c" -d"${secs}s" --latency "$@" "$u" > "$out"
  local t1; t1=$(cpu_ticks $procs)
  local rps p99 non2xx cpu
  read -r rps p99 non2xx _ < <(wrk_figures "$out")
  cpu=$(( (t1 - t0) * 100 / $(getconf CLK_TCK) / secs ))
  printf "  %-11s %5d conn: %8.0f req/s, p99 %7.1f ms, server CPU %3d%% of one core, load %s\n" \
    "${name%%_*}" "$c" "$rps" "$p99" "$cpu" "$(cut -d' ' -f1 /proc/loadavg)"
  echo "$rps $p99 ${non2xx:-0} $cpu" >> "$work/$name"
}
# Rounds alternate the two servers, so that a change of the machine's load touches both alike.
rounds="${ROUNDS:-3}"
for r in $(seq 1 "$rounds"); do
  echo "-- round $r of $rounds, $secs s each"
  for c in 16 64; do
    run "dedirar_$c" "$url/all.json" -H "$auth"
    run "nginx_$c" "http://127.0.0.1:$nport/static.json"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in 16 64; do
  nd=$(awk '{s+=$3} END {print s+0}' "$work/dedirar_$c")
  nn=$(awk '{s+=$3} END {print s+0}' "$work/nginx_$c")
  [ "$nd" = 0 ] && [ "$nn" = 0 ] || echo "non-2xx replies at $c connections: dedirar $nd, nginx $nn"
  printf "%d connections, medians of %d runs: dedirar %.0f req/s (p99 %.1f ms), nginx %.0f req/s (p99 %.1f ms): %.2fx\n" \
    "$c" "$rounds" "$(median "$work/dedirar_$c" 1)" "$(median "$work/dedirar_$c" 2)" \
    "$(median "$work/nginx_$c" 1)" "$(median "$work/nginx_$c" 2)" \
    "$(awk -v a="$(median "$work/dedirar_$c" 1)" -v b="$(median "$work/nginx_$c" 1)" 'BEGIN {print a / b}')"
done
printf "ratio dedirar/nginx at 64 connections: %.2fx (goal >= 0.8x); dedirar p99 %.1f ms (goal <= 30 ms)\n" \
  "$(awk -v a="$(median "$work/dedirar_64" 1)" -v b="$(median "$work/nginx_64" 1)" 'BEGIN {print a / b}')" \
  "$(median "$work/dedirar_64" 2)"
