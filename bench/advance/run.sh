#!/usr/bin/env bash
# Track-advance gaps through the real app: SetNext taken by the renderer against a plain
# advance after STOPPED, on the fake renderers' own clocks.
# Usage: bench/advance/run.sh [build folder] [boundaries per mode]; needs root (network
# namespaces), Xvfb and ffmpeg.
set -euo pipefail
build=${1:-build}
boundaries=${2:-30}
binary="$build/bench/advance_bench"
[ -x "$binary" ] || { echo "missing $binary (configure with -DCORVANE_BUILD_BENCH=ON)"; exit 1; }
exec "$binary" "$boundaries"
