#!/usr/bin/env bash
# SOAP round trips against the fake renderer beside wrk posting the same envelope to the same
# renderers, in one run: repetitions of both interleaved at random (so a busy moment of the
# machine falls on either side alike), then each side's median and their ratio, for one
# caller and for eight.
# Our side also gives its CPU a call (user and system, the callers' own threads) and its heap
# allocations a call.
# Usage: bench/soap/run.sh [build folder] [repetitions]; needs wrk (scripts/install-deps).
# Both sides run CORVANE_SOAP_WRK_SECONDS (5 unless set): each wrk that long, our callers at the
# least that long; a longer run settles where a short one may not.
set -euo pipefail
build=${1:-build}
repetitions=${2:-7}
binary="$build/bench/soap_bench"
[ -x "$binary" ] || { echo "missing $binary (configure with -DCORVANE_BUILD_BENCH=ON)"; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk (scripts/install-deps)"; exit 1; }
command -v python3 >/dev/null || { echo "needs python3"; exit 1; }
echo "cores online: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$binary" --benchmark_filter=round_trip --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
medians = {}
cpu = {}
for run in json.load(sys.stdin)["benchmarks"]:
    if run.get("aggregate_name") == "median":
        medians[run["run_name"]] = run["items_per_second"]
        if "user_us" in run:
            cpu[run["run_name"]] = (run["user_us"], run["sys_us"], run["allocs"])
def named(prefix, suffix):
    return next((name for name in medians if name.startswith(prefix) and name.endswith(suffix)), None)
for callers in (1, 8):
    ours = named("soap_round_trip/", f"/threads:{callers}")
    wrk = named(f"wrk_round_trip/callers:{callers}/", "")
    if ours in medians and wrk in medians:
        line = f"{callers} caller(s): soap_action {medians[ours]/1000:.2f}k/s, wrk {medians[wrk]/1000:.2f}k/s, ratio {medians[ours]/medians[wrk]:.2f}"
        if ours in cpu:
            user, system, allocations = cpu[ours]
            line += f"; ours a call: user {user:.1f} us, system {system:.1f} us, {allocations:.0f} allocations"
        print(line)
'
