#!/usr/bin/env bash
# The proxy's conversions beside ffmpeg on the same files, in one run (see transcode_bench.cpp):
# x realtime for the conversion alone, for a cold proxy session, and for ffmpeg with and
# without its start-up.
# Usage: bench/transcode/run.sh [build folder] [seconds of audio per track (default 180)];
# needs ffmpeg (scripts/install-deps).
set -euo pipefail
build=${1:-build}
seconds=${2:-180}
binary="$build/bench/transcode_bench"
[ -x "$binary" ] || { echo "missing $binary (configure with -DCORVANE_BUILD_BENCH=ON)"; exit 1; }
command -v ffmpeg >/dev/null || { echo "needs ffmpeg (scripts/install-deps)"; exit 1; }
exec "$binary" "$seconds"
