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

UI_BUNDLE_BENCH_TREE="$tree" UI_BUNDLE_BENCH_DATA="$work/data" "$bench" --benchmark_filter='tree_hash|live_check' \
  --benchmark_format=json > "$work/bench.json"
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
live = json.load(open(sys.argv[1]))["benchmarks"][1]
if "error_message" in live:
    sys.exit("live check failed: " + live["error_message"])
print(f"live check at start (state, pin, tree hash of the 40 MiB live): {live['real_time']:.1f} ms")
PY
rm -rf "$work/data"

# The crawl: a published bundle of 300 files, 30 MiB, served by fake-cloud's release host on a
# loopback address, fetched by the crawl into staging and by one curl -K run (one connection)
# of the same URLs.
cloud="$build/tests/peers/fake-cloud"
[ -x "$cloud" ] || { echo "build the fake-cloud target first" >&2; exit 1; }
published="$work/published"
mkdir -p "$published/assets"
git_sha=fedcba9876543210fedcba9876543210fedcba98
entry=index-bench.js
printf 'console.log("%s");' "$git_sha" > "$published/assets/$entry"
{
  printf '<html><head><script type="module" src="/assets/%s"></script></head><body>\n' "$entry"
  i=0
  while [ $i -lt 299 ]; do printf '<link rel="preload" href="/assets/part-%d.bin">\n' $i; i=$((i + 1)); done
  printf '</body></html>\n'
} > "$published/index.html"
i=0
while [ $i -lt 299 ]; do head -c 105000 /dev/urandom > "$published/assets/part-$i.bin"; i=$((i + 1)); done
rm -rf "$tree"  # the hash bench is done with it

"$cloud" --pki-dir "$work/pki" --release 127.0.0.9 --release-tree "$published" > "$work/cloud.out" 2>&1 &
cloud_pid=$!
trap 'kill $cloud_pid 2>/dev/null; rm -rf "$work"' EXIT
n=0
while ! grep -q '^READY' "$work/cloud.out" && [ $n -lt 100 ]; do sleep 0.05; n=$((n + 1)); done
origin=$(sed -n 's/.* release=\([^ ]*\).*/\1/p' "$work/cloud.out")
[ -n "$origin" ] || { cat "$work/cloud.out" >&2; exit 1; }

{
  echo "url = \"$origin/\""; echo "output = \"$work/curl/index.html\""
  echo "url = \"$origin/assets/$entry\""; echo "output = \"$work/curl/$entry\""
  i=0
  while [ $i -lt 299 ]; do echo "url = \"$origin/assets/part-$i.bin\""; echo "output = \"$work/curl/part-$i.bin\""; i=$((i + 1)); done
} > "$work/curl.conf"
mkdir -p "$work/curl"
curl_once() { curl -sS --fail --cacert "$work/pki/ca.pem" -K "$work/curl.conf"; }
curl_once  # warm
runs=5
start=$(date +%s%N)
n=0
while [ $n -lt $runs ]; do curl_once; n=$((n + 1)); done
curl_ms=$(( ($(date +%s%N) - start) / runs / 1000000 ))

SSL_CERT_FILE="$work/pki/ca.pem" UI_BUNDLE_BENCH_ORIGIN="$origin" UI_BUNDLE_BENCH_ENTRY="$entry" \
  UI_BUNDLE_BENCH_GIT_SHA="$git_sha" UI_BUNDLE_BENCH_STAGING="$work/staging" \
  "$bench" --benchmark_filter=crawl --benchmark_format=json > "$work/crawl.json"
python3 - "$work/crawl.json" "$curl_ms" "$work/staging" "$published" <<'PY'
import filecmp, json, os, sys
result = json.load(open(sys.argv[1]))["benchmarks"][0]
if "error_message" in result:
    sys.exit("crawl failed: " + result["error_message"])
curl_ms, staging, published = float(sys.argv[2]), sys.argv[3], sys.argv[4]
files = sorted(os.path.relpath(os.path.join(d, f), staging) for d, _, fs in os.walk(staging) for f in fs)
if files != sorted(os.path.relpath(os.path.join(d, f), published) for d, _, fs in os.walk(published) for f in fs):
    sys.exit("the crawl did not fetch the published tree")
ours_ms = result["real_time"]
print(f"crawl: ours {ours_ms:.1f} ms, curl -K {curl_ms:.0f} ms, ratio {ours_ms / curl_ms:.2f} ({len(files)} files);"
      f" target <= 1.3x curl ({'met' if ours_ms <= 1.3 * curl_ms else 'MISSED'})")
PY
