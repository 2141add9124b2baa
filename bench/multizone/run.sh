#!/usr/bin/env bash
# Multi-room start skew: groups of 2 and 4 fake renderers with start latencies over 0-400 ms,
# started after MEASURE then STAGGER, with STAGGER from stored offsets, and all at once.
# Usage: bench/multizone/run.sh [build folder] [group starts per road]; needs ffmpeg.
set -euo pipefail
build=${1:-build}
rounds=${2:-20}
binary="$build/bench/multizone_bench"
[ -x "$binary" ] || { echo "missing $binary (configure with -DCORVANE_BUILD_BENCH=ON)"; exit 1; }
command -v ffmpeg >/dev/null || { echo "needs ffmpeg (scripts/install-deps)"; exit 1; }
exec "$binary" "$rounds"
