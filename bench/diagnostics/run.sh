#!/usr/bin/env bash
# The diagnostics export and the support log snippet beside the reference, run by hand: a
# 200 MiB connector log (gui and service lines of today) and a 20 MiB diagnostic log, then
#  - diagnostics_bench's export (time per export, peak resident memory) and snippet;
#  - the reference: `tail -c 5242880 | gzip -6` of both logs, the floor of reading each log's
#    last 5 MiB and compressing it;
#  - `list_directory` over 2,000 folders of 600 files beside `find -mindepth 1 -maxdepth 2`
#    of the same tree (caches warm for both).
# The logs live under a temporary folder that is removed at the end.
#
# Usage: bench/diagnostics/run.sh [--build DIR]
#   BENCH_WRAPPER (optional) runs the export under a profiler: BENCH_WRAPPER="perf record -g".
set -euo pipefail

build=build
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
bench=$build/bench/diagnostics_bench
[ -x "$bench" ] || { echo "build the diagnostics_bench target first" >&2; exit 1; }

root=$(mktemp -d /var/tmp/corvane-diag-bench-XXXXXX)
trap 'rm -rf "$root"' EXIT
export HOME=$root XDG_STATE_HOME=$root/state XDG_DATA_HOME=$root/share CORVANE_SUPPORT_DIR=$root/data
export CORVANE_DIAG_BENCH_ROOT=$root
log_dir=$XDG_STATE_HOME/corvane/logs
mkdir -p "$log_dir" "$XDG_DATA_HOME/corvane" "$CORVANE_SUPPORT_DIR"
connector_log=$log_dir/CorvaneConnector_rCURRENT.log
diagnostic_log=$XDG_DATA_HOME/corvane/corvane-diagnostic.jsonl

python3 - "$connector_log" "$diagnostic_log" <<'PY'
import sys, datetime
now = datetime.datetime.now().astimezone()
stamp = now.strftime("%Y-%m-%d %H:%M:%S.123456 ") + now.strftime("%z")[:3] + ":" + now.strftime("%z")[3:]
def fill(path, size, make):
    block = "".join(make(n) for n in range(2000)).encode()
    with open(path, "wb") as out:
        written = 0
        while written < size:
            out.write(block)
            written += len(block)
fill(sys.argv[1], 200 * 1024 * 1024, lambda n: (
    f"[{'gui' if n % 2 else 'service'}:{4000 + n % 2}] [{stamp}] INFO [corvane_connector::renderers] "
    f"registry.cpp:{n}: renderer 192.168.1.{n % 250} answered SOAP in {n % 97} ms for session {n:08d}\n"))
ts = now.isoformat(timespec="milliseconds")
fill(sys.argv[2], 20 * 1024 * 1024, lambda n: (
    f'{{"cat":"discovery","data":{{"ip":"10.0.0.{n % 250}","n":{n}}},"level":"info","msg":"renderer seen","ts":"{ts}"}}\n'))
PY
echo "connector log $(stat -c %s "$connector_log") bytes, diagnostic log $(stat -c %s "$diagnostic_log") bytes"

echo "== diagnostics_bench: export (its own process, for its peak memory)"
${BENCH_WRAPPER:-} "$bench" --benchmark_filter=export_logs_zip --benchmark_counters_tabular=true
echo "== diagnostics_bench: support log snippet"
"$bench" --benchmark_filter=support_log_snippet --benchmark_counters_tabular=true

echo "== reference: tail -c 5242880 | gzip -6 of both logs"
for run in 1 2 3; do
  /usr/bin/time -f "reference run $run: %e s wall, %M KiB peak" bash -c \
    "tail -c 5242880 '$connector_log' | gzip -6 > /dev/null; tail -c 5242880 '$diagnostic_log' | gzip -6 > /dev/null"
done

tree=$root/tree
python3 - "$tree" <<'PY'
import os, sys
tree = sys.argv[1]
for folder in range(2000):
    path = os.path.join(tree, f"Album {folder:04d}")
    os.makedirs(path)
    for n in range(600):
        os.close(os.open(os.path.join(path, f"scan {n:03d}.jpg"), os.O_CREAT | os.O_WRONLY, 0o600))
PY
echo "== diagnostics_bench: list_directory over $(find "$tree" -mindepth 1 -maxdepth 1 | wc -l) folders"
"$bench" --benchmark_filter=list_directory --benchmark_counters_tabular=true
echo "== reference: find -mindepth 1 -maxdepth 2 of the same tree"
for run in 1 2 3; do
  /usr/bin/time -f "reference run $run: %e s wall, %M KiB peak" find "$tree" -mindepth 1 -maxdepth 2 > /dev/null
done
