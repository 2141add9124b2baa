#!/usr/bin/env bash
# Discovery benchmark: builds the driver and the fake renderer, then runs the driver, which
# makes a network namespace of its own (needs root) so SSDP never leaves this machine.
#   bench/discovery/run.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j3 --target discovery_bench fake-renderer
FAKE_RENDERER=$(find "$build" -name fake-renderer -type f -perm -u+x | head -1) \
  HOME=$(mktemp -d) "$build/bench/discovery_bench" "${@:2}"
