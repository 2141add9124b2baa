#!/usr/bin/env bash
# Discovery benchmark: builds the driver, the fake renderer and the app (whose CPU at rest the
# driver counts too), then runs the driver, which makes network namespaces of its own (needs
# root and Xvfb) so SSDP never leaves this machine. Arguments after the build folder go to the
# driver, e.g. --benchmark_filter=BM_AppAtRestCpu; CORVANE_AT_REST_APP=<another build's app>
# measures that app instead, for a before and after.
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
