#!/usr/bin/env bash
# Feeds through the real daemon beside nginx. The daemon runs as a plant runs it
# (bench_web_daemon_plant: 15000 tags, 90 polled Modbus TCP endpoints with changing registers,
# OPC UA on with node-opcua's client subscribed to every tag); nginx serves files of the same
# bytes (checked with cmp). Both servers are pinned to the same one core, wrk -t2 to two other
# cores, keep-alive on both sides. For the feed of all tags, "getval" of 50 tags and the feed of
# a scheme of 2000 tags, at 16 and 64 connections: requests/s, server CPU per reply (from
# /proc/<pid>/stat over the run, divided by the replies), p99, and wrk's own CPU; then the
# daemon's peak RSS, and the ratios last ("load generator saturated" instead of a ratio when
# wrk used more than 90% of its cores). Rounds alternate the servers; medians are reported.
#   bench/web_daemon.sh [build dir]     (default: build; needs dedirar, bench_web_daemon_plant,
#                                        node-opcua in tests/opcua, wrk, nginx; runs as root)
# SERVER_CPU (one core), LOAD_CPUS (two), SIDE_CPUS (the plant's slaves and the OPC UA client)
# choose the cores; by default the least busy ones over two seconds. SECONDS_EACH (10) is the
# length of each run, ROUNDS (3) the number of rounds, FEEDS ("all getval scheme") the feeds.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
secs="${SECONDS_EACH:-10}"
rounds="${ROUNDS:-3}"
plant_bin="$build/bench/bench_web_daemon_plant"
for f in "$plant_bin" "$build/dedirar"; do
  [ -x "$f" ] || { echo "build it first: cmake --build $build --target dedirar bench_web_daemon_plant" >&2; exit 1; }
done
. bench/wrk_common.sh

# The cores by how busy they were over two seconds, least busy first.
cores_by_idle() {
  local a b
  a=$(grep '^cpu[0-9]' /proc/stat)
  sleep 2
  b=$(grep '^cpu[0-9]' /proc/stat)
  paste <(echo "$a") <(echo "$b") | awk '{
    n = NF / 2; t0 = 0; t1 = 0
    for (i = 2; i <= n; i++) { t0 += $i; t1 += $(i + n) }
    idle = ($(n + 5) + $(n + 6)) - ($5 + $6); total = t1 - t0
    printf "%s %.3f\n", substr($1, 4), (total > 0 ? 1 - idle / total : 1) }' | sort -k2 -g | awk '{print $1}'
}
if [ -z "${SERVER_CPU:-}" ] || [ -z "${LOAD_CPUS:-}" ] || [ -z "${SIDE_CPUS:-}" ]; then
  mapfile -t idle_cores < <(cores_by_idle)
  [ "${#idle_cores[@]}" -ge 4 ] || { echo "needs at least 4 cores" >&2; exit 1; }
fi
server_cpu="${SERVER_CPU:-${idle_cores[0]}}"
load_cpus="${LOAD_CPUS:-${idle_cores[1]},${idle_cores[2]}}"
side_cpus="${SIDE_CPUS:-${idle_cores[3]}${idle_cores[4]:+,${idle_cores[4]}}}"
load_ncpu=$(awk -F, '{print NF}' <<<"$load_cpus")

work=$(mktemp -d /tmp/dedirar_web_daemon.XXXXXX)
plant_pid=""
rss_pid=""
cleanup() {
  [ -n "$rss_pid" ] && kill "$rss_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  if [ -n "$plant_pid" ]; then
    kill -TERM "$plant_pid" 2>/dev/null || true
    for _ in $(seq 1 600); do kill -0 "$plant_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "server core $server_cpu, wrk cores $load_cpus, plant and OPC UA client cores $side_cpus"
echo "uptime at start: $(uptime)"
taskset -c "$side_cpus" "$plant_bin" --daemon-cpus "$server_cpu" --client-cpus "$side_cpus" --scheme-tags 2000 \
  > "$work/plant.out" 2> "$work/plant.err" &
plant_pid=$!
for _ in $(seq 1 6000); do
  grep -q READY "$work/plant.out" 2>/dev/null && break
  kill -0 "$plant_pid" 2>/dev/null || { cat "$work/plant.err" >&2; exit 1; }
  sleep 0.1
done
read -r _ port daemon_pid daemon_home < <(grep READY "$work/plant.out")
# Alive: the daemon is no child of ours, so once ended it stays a zombie until the plant reaps it.
daemon_alive() { [ -r "/proc/$daemon_pid/stat" ] && [ "$(awk '{print $3}' "/proc/$daemon_pid/stat" 2>/dev/null)" != Z ]; }
url="http://127.0.0.1:$port"
echo "daemon pid $daemon_pid on port $port: polling 90 endpoints, OPC UA client subscribed to every tag"

# The daemon's resident memory, sampled through the whole bench.
( while daemon_alive; do awk '/^VmRSS/ {print $2}' "/proc/$daemon_pid/status" 2>/dev/null; sleep 0.2; done ) \
  > "$work/rss.txt" &
rss_pid=$!

# The daemon's CPU without web load (polling and OPC UA), for reference.
t0=$(cpu_ticks "$daemon_pid"); sleep 10; t1=$(cpu_ticks "$daemon_pid")
idle_pct=$(( (t1 - t0) * 100 / $(getconf CLK_TCK) / 10 ))
echo "daemon CPU without web load: ${idle_pct}% of its core"

# The feeds: name, path and query (the same request goes to nginx, which serves a file by path).
getval="/getval.json?"
for k in $(seq 1 50); do getval+="val[]=PLC$(( (k - 1) % 90 + 1 ))_R$(( (k * 37) % 125 + 1 ))&"; done
getval="${getval%&}"
read -ra feeds <<<"${FEEDS:-all getval scheme}"
declare -A path=([all]="/all.json" [getval]="$getval" [scheme]="/1.json")
declare -A file=([all]="all.json" [getval]="getval.json" [scheme]="1.json")
mkdir -p "$work/www"
for f in "${feeds[@]}"; do
  curl -sfg -H "$auth" "$url${path[$f]}" -o "$work/$f.1"
  curl -sfg -H "$auth" "$url${path[$f]}" -o "$work/$f.2"
  size=$(wc -c < "$work/$f.1")
  # The feeds keep their length while their texts change; a reply of another size would skew it.
  [ "$(wc -c < "$work/$f.2")" = "$size" ] || { echo "feed $f changed its size" >&2; exit 1; }
  cp "$work/$f.1" "$work/www/${file[$f]}"
  changing=changing; cmp -s "$work/$f.1" "$work/$f.2" && changing="unchanged between two fetches"
  echo "feed $f: $size bytes ($changing)"
done
nport=$(free_port)
start_nginx "$work" "$nport" "$server_cpu" 1
nurl="http://127.0.0.1:$nport"
for f in "${feeds[@]}"; do
  curl -sfg "$nurl${path[$f]}" -o "$work/$f.nginx"
  cmp "$work/$f.1" "$work/$f.nginx" || { echo "nginx does not send the bytes of feed $f" >&2; exit 1; }
done
echo "nginx sends the same bytes (cmp ok)"
nginx_pids=$(nginx_workers "$work")

# run <server> <feed> <connections>: one wrk run; appends
# "req/s p99_ms non2xx cpu_us_per_reply wrk_cpu_pct server_cpu_pct cpu_us_per_reply_less_idle" to $work/<server>_<feed>_<c>.
clk=$(getconf CLK_TCK)
run() {
  local server="$1" feed="$2" c="$3" procs target out="$work/$1_$2_$3.txt"
  local -a hdr=()
  if [ "$server" = dedirar ]; then procs="$daemon_pid"; target="$url${path[$feed]}"; hdr=(-H "$auth")
  else procs="$nginx_pids"; target="$nurl${path[$feed]}"; fi
  local t0 t1 w0 w1; t0=$(cpu_ticks $procs); w0=$(date +%s.%N)
  # wrk's own CPU: user+system of the child, told by its parent when it has ended.
  taskset -c "$load_cpus" /usr/bin/python3 -c '
import resource, subprocess, sys
subprocess.run(sys.argv[2:], stdout=open(sys.argv[1], "w"))
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(r.ru_utime + r.ru_stime)' "$out" wrk -t2 -c"$c" -d"${secs}s" --latency "${hdr[@]}" "$target" > "$out.cpu"
  t1=$(cpu_ticks $procs); w1=$(date +%s.%N)
  if ! daemon_alive; then
    echo "the daemon is gone; the plant and the end of its service log say:" >&2
    cat "$work/plant.out" "$work/plant.err" >&2
    tail -20 "$daemon_home/varevazad/log_service.txt" >&2
    exit 1
  fi
  local rps p99 non n
  read -r rps p99 non n < <(wrk_figures "$out")
  awk -v rps="$rps" -v p99="$p99" -v non="$non" -v n="$n" -v ticks=$((t1 - t0)) -v clk="$clk" -v secs="$secs" -v wall="$(awk -v a="$w0" -v b="$w1" 'BEGIN {print b - a}')" \
    -v ncpu="$load_ncpu" -v wrk="$(cat "$out.cpu")" -v idle="$([ "$server" = dedirar ] && echo "$idle_pct" || echo 0)" -v name="$server" -v feed="$feed" -v c="$c" -v la="$(cut -d' ' -f1 /proc/loadavg)" '
    BEGIN {
      us = n > 0 ? ticks / clk / n * 1e6 : 0; wpct = wrk / (wall * ncpu) * 100; spct = ticks / clk / wall * 100
      base = ticks / clk - idle / 100 * wall; bus = n > 0 && base > 0 ? base / n * 1e6 : 0
      printf "  %-7s %-6s %2d conn: %8.0f req/s, p99 %7.1f ms, server CPU %6.1f us/reply (%3.0f%% of its core), wrk CPU %3.0f%% of %d cores, load %s\n",
        name, feed, c, rps, p99, us, spct, wpct, ncpu, la > "/dev/stderr"
      print rps, p99, non, us, wpct, spct, bus
    }' >> "$work/${server}_${feed}_$c"
}

for r in $(seq 1 "$rounds"); do
  echo "-- round $r of $rounds, $secs s each; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for f in "${feeds[@]}"; do
    for c in 16 64; do
      run dedirar "$f" "$c"
      run nginx "$f" "$c"
    done
  done
done
sleep 0.5
echo "uptime at end: $(uptime)"

kill "$rss_pid" 2>/dev/null || true
rss_pid=""
peak=$(sort -n "$work/rss.txt" | tail -1)
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$daemon_pid/status")

# max <file> <column>
max() { awk -v k="$2" 'NR == 1 || $k > m {m = $k} END {print m}' "$1"; }
echo
echo "medians of $rounds rounds (server CPU per reply includes the daemon's polling and OPC UA: ${idle_pct}% of a core without web load)"
for f in "${feeds[@]}"; do
  for c in 16 64; do
    for s in dedirar nginx; do
      m="$work/${s}_${f}_$c"
      nn=$(awk '{s += $3} END {print s + 0}' "$m")
      printf "  %-7s %-6s %2d conn: %8.0f req/s, p99 %7.1f ms, %6.1f us CPU/reply%s, wrk CPU up to %3.0f%%%s\n" "$s" "$f" "$c" \
        "$(median "$m" 1)" "$(median "$m" 2)" "$(median "$m" 4)" \
        "$([ "$s" = nginx ] || printf " (%.1f less the idle CPU)" "$(median "$m" 7)")" \
        "$(max "$m" 5)" "$([ "$nn" = 0 ] || echo ", $nn non-2xx")"
    done
  done
done
printf "daemon RSS with 64 feed clients and the OPC UA client: peak %d MB (VmHWM %d MB); goal <= 100 MB\n" \
  $((peak / 1024)) $((${hwm:-0} / 1024))
echo
echo "ratios dedirar/nginx (goals: req/s >= 0.9x at 16 and 64, CPU/reply <= 1.25x, p99 at 64 <= 30 ms):"
for f in "${feeds[@]}"; do
  line="  $f:"
  for c in 16 64; do
    d="$work/dedirar_${f}_$c" n="$work/nginx_${f}_$c"
    if awk -v a="$(max "$d" 5)" -v b="$(max "$n" 5)" 'BEGIN {exit !(a > 90 || b > 90)}'; then
      line+=" req/s at $c: load generator saturated;"
    else
      line+=" req/s at $c: $(awk -v a="$(median "$d" 1)" -v b="$(median "$n" 1)" 'BEGIN {printf "%.2fx", a / b}');"
    fi
    line+=" CPU/reply at $c: $(awk -v a="$(median "$d" 4)" -v b="$(median "$n" 4)" 'BEGIN {printf "%.2fx", a / b}');"
  done
  line+=" p99 at 64: $(median "$work/dedirar_${f}_64" 2) ms"
  echo "$line"
done
