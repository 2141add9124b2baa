#!/usr/bin/env bash
# The listening evening timed from the page: scan of the 200 files to the terminal event, click
# to PLAYING, track end to the next track playing (SetNext and plain advance), and the app's CPU
# seconds and peak RSS across the run; medians over several runs of the evening test.
# Usage: bench/evening/run.sh [build folder] [runs (default 5)]; needs root (network
# namespaces), Xvfb and ffmpeg.
set -euo pipefail
build=${1:-build}
runs=${2:-5}
binary="$build/tests/evening_tests"
[ -x "$binary" ] || { echo "missing $binary (build the evening_tests target)"; exit 1; }
figures=$(mktemp)
trap 'rm -f "$figures" "$figures.out"' EXIT
for run in $(seq "$runs"); do
  echo "run $run of $runs"
  if ! CORVANE_EVENING_FIGURES="$figures" "$binary" --gtest_brief=1 --gtest_filter="EveningInTheApp.a_listening_evening*" >"$figures.out" 2>&1; then
    echo "run $run failed:"
    grep -A4 "Failure" "$figures.out" | cut -c1-300 | head -40
  fi
done
python3 - "$figures" <<'PY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
if not rows:
    sys.exit("no run finished")
# A run writes two lines (the evening's figures, then the restart's): count the evenings.
print(f"{sum('scan_to_terminal_ms' in row for row in rows)} runs, median (min .. max)")
for key in sorted({k for row in rows for k in row}):
    values = [row[key] for row in rows if key in row]
    print(f"  {key:34} {statistics.median(values):10.1f}  ({min(values)} .. {max(values)})")
PY
