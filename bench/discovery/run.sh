#!/usr/bin/env bash
# Discovery benchmark: builds the driver and the fake renderer, then runs the driver in a
# network namespace of its own (needs root) so SSDP never leaves this machine.
#   bench/discovery/run.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j3 --target discovery_bench fake-renderer
ns="corvane-bench-disc-$$"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link set lo multicast on
for host in $(seq 1 60); do ip -n "$ns" addr add "10.77.1.$host/24" dev lo; done
ip -n "$ns" route add 224.0.0.0/4 dev lo
FAKE_RENDERER=$(find "$build" -name fake-renderer -type f -perm -u+x | head -1) \
  HOME=$(mktemp -d) ip netns exec "$ns" "$build/bench/discovery_bench" "${@:2}"
