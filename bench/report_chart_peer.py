"""The same chart as the daemon's chart feed, built by Python from the same archive file: read
the file, take the quoted column names, split every row, write each asked column's cells with
two decimals (null when a cell is no number) and dump the Chart.js configuration as JSON.
    /usr/bin/python3 bench/report_chart_peer.py <archiv.csv> [runs=5]
Prints the best time of the runs and the memory the first build added to the process's peak."""
import json
import resource
import sys
import time


def build(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    names = [part.split('"')[1] for part in lines[0].split(";") if '"' in part]
    labels, columns = [], [[] for _ in names[1:]]
    for row in lines[1:]:
        cells = row.split(";")[:-1]
        labels.append(cells[0] if cells else "")
        for c, out in enumerate(columns, start=1):
            try:
                out.append(round(float(cells[c]), 2) if c < len(cells) else None)
            except ValueError:
                out.append(None)
    colors = ["rgb(255, 99, 132)", "rgb(54, 162, 235)"]
    sets = [{"data": d, "label": names[c], "fill": False, "backgroundColor": colors[c % 2], "borderColor": colors[c % 2]}
            for c, d in enumerate(columns, start=1)]
    return json.dumps({"type": "line", "data": {"labels": labels, "datasets": sets}}, ensure_ascii=False)


def main():
    path, runs = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 5
    best, added, size = 1e100, 0, 0
    for k in range(runs):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        t0 = time.perf_counter()
        size = len(build(path))
        s = time.perf_counter() - t0
        if k == 0:
            added = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        best = min(best, s)
    print("python chart: %d characters, best of %d runs %.3f s, first build added %.1f MiB to the peak"
          % (size, runs, best, added / 1024.0))
    print("RESULT seconds=%.4f peak_added_mib=%.1f" % (best, added / 1024.0))


if __name__ == "__main__":
    main()
