#!/bin/sh
# Tree hash of a generated 400-file, 40 MiB bundle beside a find | sort | sha256sum pipeline
# that computes the same tree hash (path, NUL, hex SHA-256 of the content, newline; paths in
# byte order; PIN.json left out), warm cache, one run. Usage: bench/ui_bundle/run.sh [build-dir]
set -eu
build=${1:-build}
bench="$build/bench/ui_bundle_bench"
[ -x "$bench" ] || { echo "build the ui_bundle_bench target first" >&2; exit 1; }
work=$(mktemp -d "$build/ui-bundle-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir -p "$tree/assets/chunks" "$tree/icons"
# 400 files, 40 MiB in all: 399 of 105,000 bytes and one that makes up the rest.
i=0
while [ $i -lt 399 ]; do
  case $((i % 3)) in 0) dir=assets ;; 1) dir=assets/chunks ;; *) dir=icons ;; esac
  head -c 105000 /dev/urandom > "$tree/$dir/file-$i.js"
  i=$((i + 1))
done
head -c $((41943040 - 399 * 105000)) /dev/urandom > "$tree/index.html"
echo '{"git_sha":"x"}' > "$tree/PIN.json"

reference_hash() {
  (cd "$1" && find . -type f ! -path ./PIN.json -printf '%P\0' | LC_ALL=C sort -z | xargs -0 sha256sum |
    perl -ne 'chomp; print substr($_, 66), "\0", substr($_, 0, 64), "\n"' | sha256sum | cut -c1-64)
}
reference_hash "$tree" > /dev/null  # warm the page cache
runs=10
start=$(date +%s%N)
n=0
while [ $n -lt $runs ]; do expected=$(reference_hash "$tree"); n=$((n + 1)); done
pipeline_ms=$(( ($(date +%s%N) - start) / runs / 1000000 ))

UI_BUNDLE_BENCH_TREE="$tree" "$bench" --benchmark_format=json > "$work/bench.json"
python3 - "$work/bench.json" "$expected" "$pipeline_ms" <<'PY'
import json, sys
result = json.load(open(sys.argv[1]))["benchmarks"][0]
expected, pipeline_ms = sys.argv[2], float(sys.argv[3])
ours_ms = result["real_time"]
print(f"tree hash: ours {ours_ms:.1f} ms, pipeline {pipeline_ms:.0f} ms, ratio {ours_ms / pipeline_ms:.2f}")
if result.get("label") != expected:
    sys.exit(f"hash differs: ours {result.get('label')} pipeline {expected}")
print(f"same hash {expected}; targets: <= 1.2x pipeline ({'met' if ours_ms <= 1.2 * pipeline_ms else 'MISSED'}),"
      f" < 250 ms ({'met' if ours_ms < 250 else 'MISSED'})")
PY
