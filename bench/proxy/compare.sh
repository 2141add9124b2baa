#!/usr/bin/env bash
# The stream proxy side by side with nginx on loopback, run by hand:
#  1. proxy_bench (Google Benchmark): 50 MB file throughput and 4 KB range requests per
#     second, one client at a time, proxy and nginx in the same run;
#  2. wrk from another process: 1,000 concurrent connections of 4 KB range requests against
#     both servers, with the proxy's open descriptors counted before and after.
# Usage: bench/proxy/compare.sh [build folder] (default: build); needs nginx-light and wrk.
set -euo pipefail

build=${1:-build}
bench_binary="$build/bench/proxy_bench"
[ -x "$bench_binary" ] || { echo "missing $bench_binary (configure with -DCORVANE_BUILD_BENCH=ON)"; exit 1; }
command -v nginx >/dev/null && command -v wrk >/dev/null || { echo "needs nginx and wrk (scripts/install-deps)"; exit 1; }
ulimit -n 65536 || true

workdir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-proxy-compare-XXXXXX")
chmod 755 "$workdir"
proxy_pid=""; nginx_pid=""
cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$workdir"
}
trap cleanup EXIT

echo "== single client: 50 MB file and 4 KB ranges =="
"$bench_binary" --benchmark_format=json --benchmark_out="$workdir/single.json" --benchmark_out_format=json \
  --benchmark_format=console
python3 - "$workdir/single.json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0] + "/" + b.get("label", ""): b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ratio(name, key):
    p, n = runs.get(name + "/proxy"), runs.get(name + "/nginx")
    if p and n and n.get(key):
        print(f"{name}: proxy {p[key]:.4g} vs nginx {n[key]:.4g} {key} -> ratio {p[key] / n[key]:.2f}")
ratio("BM_LargeFile", "bytes_per_second")
ratio("BM_Range4K", "items_per_second")
PY

echo "== 1,000 concurrent connections, 4 KB ranges (wrk) =="
head -c 52428800 /dev/urandom > "$workdir/track.flac"
chmod 644 "$workdir/track.flac"
coproc PROXY { "$bench_binary" --serve "$workdir/track.flac"; }
proxy_pid=$PROXY_PID
read -r proxy_url <&"${PROXY[0]}"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$workdir/nginx.conf" <<CONF
daemon off; worker_processes auto; pid $workdir/nginx.pid; error_log $workdir/nginx.err;
events { worker_connections 8192; }
http { access_log off; sendfile on; tcp_nopush on; client_body_temp_path $workdir;
  server { listen 127.0.0.1:$nginx_port; root $workdir; keepalive_timeout 0; } }
CONF
nginx -c "$workdir/nginx.conf" -p "$workdir" &
nginx_pid=$!
sleep 0.5

fds_before=$(ls /proc/"$proxy_pid"/fd | wc -l)
for target in "proxy $proxy_url" "nginx http://127.0.0.1:$nginx_port/track.flac"; do
  set -- $target
  echo "-- $1"
  wrk -t4 -c1000 -d10s --latency -H "Range: bytes=1048576-1052671" -H "Connection: close" "$2" | tee "$workdir/$1.wrk"
done
sleep 1
fds_after=$(ls /proc/"$proxy_pid"/fd | wc -l)
echo "proxy open descriptors: before $fds_before, after $fds_after"
for name in proxy nginx; do
  errors=$(grep -E "Socket errors|Non-2xx" "$workdir/$name.wrk" || true)
  echo "$name errors: ${errors:-none}"
done
