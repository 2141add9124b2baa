#!/usr/bin/env bash
# The stream proxy side by side with nginx on loopback, run by hand:
#  1. proxy_bench (Google Benchmark): 50 MB file throughput and 4 KB range requests per
#     second, one client at a time, proxy and nginx in the same run;
#  2. wrk from another process: 64 and 1,000 concurrent connections of 4 KB range requests
#     against both servers, with the proxy's open descriptors counted before and after.
# Usage: bench/proxy/compare.sh [build folder] (default: build); needs nginx-light and wrk.
# PROXY_IO_THREADS=N runs the proxy with N I/O threads instead of the programs' default.
set -euo pipefail

build=${1:-build}
bench_binary="$build/bench/proxy_bench"
[ -x "$bench_binary" ] || { echo "missing $bench_binary (configure with -DCORVANE_BUILD_BENCH=ON)"; exit 1; }
command -v nginx >/dev/null && command -v wrk >/dev/null || { echo "needs nginx and wrk (scripts/install-deps)"; exit 1; }
# Room for 1,000 connections and their replies: raise the soft limit, never past the hard one.
hard_limit=$(ulimit -Hn)
wanted=65536
[ "$hard_limit" != unlimited ] && [ "$hard_limit" -lt "$wanted" ] && wanted=$hard_limit
ulimit -Sn "$wanted"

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

echo "== 64 and 1,000 concurrent connections, 4 KB ranges (wrk) =="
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
for connections in 64 1000; do
  for target in "proxy $proxy_url" "nginx http://127.0.0.1:$nginx_port/track.flac"; do
    set -- $target
    echo "-- $1, $connections connections"
    wrk -t4 -c"$connections" -d10s --latency -H "Range: bytes=1048576-1052671" -H "Connection: close" "$2" \
      | tee "$workdir/$1-$connections.wrk"
  done
  python3 - "$workdir/proxy-$connections.wrk" "$workdir/nginx-$connections.wrk" "$connections" <<'PY'
import re, sys
def read(path):
    text = open(path).read()
    rate = float(re.search(r"Requests/sec:\s*([\d.]+)", text).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", text)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    return rate, float(p99.group(1)) * scale
proxy, nginx = read(sys.argv[1]), read(sys.argv[2])
print(f"{sys.argv[3]} connections: proxy {proxy[0]:.0f} vs nginx {nginx[0]:.0f} req/s -> ratio {proxy[0] / nginx[0]:.2f}; "
      f"p99 {proxy[1]:.2f} vs {nginx[1]:.2f} ms -> ratio {proxy[1] / nginx[1]:.2f}")
PY
done
sleep 1
fds_after=$(ls /proc/"$proxy_pid"/fd | wc -l)
echo "proxy open descriptors: before $fds_before, after $fds_after"
for name in proxy-64 nginx-64 proxy-1000 nginx-1000; do
  errors=$(grep -E "Socket errors|Non-2xx" "$workdir/$name.wrk" || true)
  echo "$name errors: ${errors:-none}"
done
