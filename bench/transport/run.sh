#!/usr/bin/env bash
# Transport command round trips from the page of the real app beside curl straight to the fake
# renderer, then the cost of 20 volume monitors (in the app) and 20 transport monitor loops.
# Usage: bench/transport/run.sh [build folder] [rounds] [seconds per cost run]; needs root
# (network namespaces), Xvfb, ffmpeg and curl.
set -euo pipefail
build=${1:-build}
rounds=${2:-40}
seconds=${3:-60}
binary="$build/bench/transport_bench"
[ -x "$binary" ] || { echo "missing $binary (configure with -DCORVANE_BUILD_BENCH=ON)"; exit 1; }
command -v curl >/dev/null || { echo "needs curl (scripts/install-deps)"; exit 1; }
exec "$binary" "$rounds" "$seconds"
