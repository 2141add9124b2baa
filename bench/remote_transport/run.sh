#!/usr/bin/env bash
# Remote transport commands from the real app beside the bare SOAP action, in one run: 200
# get_volume and 200 pause/play on one fake renderer over the relay (timed at the fake cloud),
# over tier 1 (/api/transport/invoke by curl) and straight to the fake by curl; medians and 95th
# percentiles. Targets: tier 1 within 2 ms of bare, relay within 3 ms.
# Usage: bench/remote_transport/run.sh [build folder] [count]; needs root (network namespaces),
# Xvfb and curl.
set -euo pipefail
build=${1:-build}
count=${2:-200}
binary="$build/bench/remote_transport_bench"
[ -x "$binary" ] || { echo "missing $binary (build the remote_transport_bench target)"; exit 1; }
command -v curl >/dev/null || { echo "needs curl (scripts/install-deps)"; exit 1; }
home=$(mktemp -d /tmp/corvane-remote-bench-XXXXXX)
trap 'rm -rf "$home"' EXIT
HOME=$home "$binary" "$count"
