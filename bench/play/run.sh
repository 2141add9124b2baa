#!/usr/bin/env bash
# Play requests against the fake renderer beside the bare UPnP sequence on one warm connection, in
# one run: median and 95th percentile of 100 plays each of a direct URL, the cost of failed ladder
# rungs, then 100 plays of an https stream through the local stream proxy (the usual road; it needs
# root for its network namespaces and is skipped without).
# Usage: bench/play/run.sh [build folder] [plays].
set -euo pipefail
build=${1:-build}
plays=${2:-100}
binary="$build/bench/play_bench"
[ -x "$binary" ] || { echo "missing $binary (configure with -DCORVANE_BUILD_BENCH=ON)"; exit 1; }
exec "$binary" "$plays"
