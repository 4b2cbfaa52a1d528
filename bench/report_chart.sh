#!/usr/bin/env bash
# The chart feed over a full day (86400 rows x 20 columns) beside Python building the same chart
# from the same file, both pinned to one core: best time and added peak memory of each, the
# ratio last.
#   bench/report_chart.sh [build dir] [core]     (defaults: build, 2)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
core="${2:-2}"
bin="$build/bench/bench_report_chart"
[ -x "$bin" ] || { echo "build it first: cmake --build $build --target bench_report_chart" >&2; exit 1; }
out=$(mktemp /tmp/dedirar_chart_bench.XXXXXX)
trap 'rm -f "$out"; [ -n "${folder:-}" ] && rm -rf "$folder"' EXIT

taskset -c "$core" "$bin" 86400 20 5 keep | tee "$out"
file=$(sed -n 's/^FILE //p' "$out")
folder=${file%/history/*}
ours=$(sed -n 's/^RESULT seconds=\([0-9.]*\).*/\1/p' "$out")
taskset -c "$core" /usr/bin/python3 bench/report_chart_peer.py "$file" 5 | tee "$out"
peer=$(sed -n 's/^RESULT seconds=\([0-9.]*\).*/\1/p' "$out")
awk -v a="$ours" -v b="$peer" 'BEGIN { printf "ratio python/dedirar (time): %.2f\n", b / a }'
