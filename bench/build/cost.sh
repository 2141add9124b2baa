#!/usr/bin/env bash
# What a clean build costs: configures and builds a preset from scratch in a scratch folder with
# the compiler cache off, then prints wall and CPU time, the number of steps and the slowest
# units from .ninja_log.
# Usage: bench/build/cost.sh [--preset P] [-j N] [--cpus LIST] [--source DIR] [--keep DIR]
#                            [--top N] [--trace UNIT]
#   --cpus 0,1      pin the build to these CPUs (taskset), as on a 2-core machine
#   --fuzz-targets  build only the fuzz targets (what scripts/fuzz builds), not the preset's all
#   --source DIR    the checkout to build (default: this one)
#   --keep DIR      build in DIR and leave it there (default: a temporary folder, removed)
#   --trace UNIT    afterwards, compile UNIT (a path below the source, e.g.
#                   corvane-local/src/corvane-local/library.cpp) with clang -ftime-trace and
#                   print the headers that cost it most
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
preset=default jobs=$(nproc) cpus="" source="$root" keep="" top=25 trace="" fuzz_targets=false
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) preset=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --source) source=$(cd "$2" && pwd); shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --top) top=$2; shift 2 ;;
    --trace) trace=$2; shift 2 ;;
    --fuzz-targets) fuzz_targets=true; shift ;;
    *) echo "cost.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -n "$keep" ]; then
  mkdir -p "$keep"; build=$(cd "$keep" && pwd)
else
  build=$(mktemp -d "${TMPDIR:-/tmp}/corvane-build-cost.XXXXXX")
  trap 'rm -rf "$build"' EXIT
fi
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

# The preset's cache variables, read from CMakePresets.json, with the build folder moved.
mapfile -t cache_args < <(python3 - "$source/CMakePresets.json" "$preset" <<'PY'
import json, sys
presets = {p["name"]: p for p in json.load(open(sys.argv[1]))["configurePresets"]}
p = presets[sys.argv[2]]
print("-G" + p.get("generator", "Ninja"))
for key, value in p.get("cacheVariables", {}).items():
    print(f"-D{key}={value}")
PY
)

export CCACHE_DISABLE=1
start_configure=$(date +%s.%N)
"${pin[@]}" cmake -S "$source" -B "$build" "${cache_args[@]}" >"$build/configure.log"
configure_s=$(echo "$(date +%s.%N) - $start_configure" | bc)

# CPU of the build's children, read from /proc/self/stat of a shell that waits for them.
read -r user0 sys0 < <(python3 -c 'import os; t=os.times(); print(t.children_user, t.children_system)')
start=$(date +%s.%N)
targets=()
if $fuzz_targets; then
  targets=(corvane-fuzz)
fi
python3 - "$build" "$jobs" "${targets[*]}" "${pin[@]}" <<'PY' >"$build/times.txt"
import os, subprocess, sys, time
build, jobs, targets, pin = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4:]
t0 = time.time()
result = subprocess.run(pin + ["cmake", "--build", build, "-j", jobs] + (["--target"] + targets if targets else []),
                        stdout=open(os.path.join(build, "build.log"), "w"), stderr=subprocess.STDOUT)
t = os.times()
print(f"{time.time() - t0:.1f} {t.children_user:.1f} {t.children_system:.1f} {result.returncode}")
PY
read -r wall user sys rc <"$build/times.txt"
if [ "$rc" != 0 ]; then
  echo "cost.sh: the build failed (exit $rc); last lines of $build/build.log:" >&2
  tail -30 "$build/build.log" >&2
  exit 1
fi

# .ninja_log v5: start ms, end ms, mtime, output, command hash. A step with several outputs has
# a line per output; a step is counted once, under its first output.
steps_log="$build/steps.tsv"
awk -F'\t' '!/^#/ && !seen[$1 FS $2 FS $5]++ { print ($2 - $1) / 1000 "\t" $4 }' "$build/.ninja_log" >"$steps_log"
steps=$(wc -l <"$steps_log")
cpu_min=$(echo "scale=1; ($user + $sys) / 60" | bc)
echo "preset:     $preset (source $(git -C "$source" rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "jobs:       $jobs${cpus:+ on CPUs $cpus}"
echo "configure:  ${configure_s%.*} s"
echo "build wall: $wall s ($(echo "scale=1; $wall / 60" | bc) min)"
echo "build CPU:  user $user s + system $sys s = $cpu_min min"
echo "steps:      $steps"
echo "slowest $top units (s, output):"
awk -F'\t' '{ printf "%8.1f  %s\n", $1, $2 }' "$steps_log" | sort -rn | head -"$top"
echo "unit time by kind (s):"
awk -F'\t' '{
  kind = "other"
  if ($2 ~ /\.o$/) { kind = "compile" } else if ($2 ~ /\.gch$|\.pch$/) { kind = "pch" }
  else if ($2 ~ /\.a$/) { kind = "archive" } else if ($2 !~ /\.(cmake|flac|txt)$/) { kind = "link" }
  t[kind] += $1; n[kind]++ }
  END { for (k in t) printf "%10.1f  %-8s (%d steps)\n", t[k], k, n[k] }' "$steps_log" | sort -rn

if [ -n "$trace" ]; then
  command=$(python3 - "$build/compile_commands.json" "$source/$trace" <<'PY'
import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"] == sys.argv[2]:
        print(entry["command"]); break
PY
)
  [ -n "$command" ] || { echo "cost.sh: $trace is not a unit of this build" >&2; exit 1; }
  # The unit's own flags, compiled by clang with a time trace instead of the preset's compiler.
  flags=$(echo "$command" | sed -E 's/^[^ ]*(ccache |env [^ ]* )*//; s/^[^ ]+ //; s/ -o [^ ]+//; s/ -c [^ ]+//; s/-fdiagnostics-color=always//')
  flags=$(echo "$flags" | sed -E 's/ -include [^ ]*cmake_pch[^ ]*//g; s/ -Winvalid-pch//g')
  traced="$build/trace"; mkdir -p "$traced"
  (cd "$build" && eval clang++ $flags -Wno-unknown-warning-option -ftime-trace -ftime-trace-granularity=1000 \
     -c "$source/$trace" -o "$traced/unit.o")
  python3 - "$traced/unit.json" <<'PY'
import json, sys, collections
events = json.load(open(sys.argv[1]))["traceEvents"]
headers = collections.Counter()
total = {}
for e in events:
    if e.get("ph") == "X" and e.get("name") == "Source":
        headers[e["args"]["detail"]] += e["dur"] / 1e6
    if e.get("name", "").startswith("Total "):
        total[e["name"]] = e["dur"] / 1e6
print("clang time trace: " + ", ".join(f"{k[6:]} {v:.2f} s" for k, v in sorted(total.items(), key=lambda kv: -kv[1])[:6]))
print("headers by inclusive parse time (s):")
for header, seconds in headers.most_common(15):
    print(f"{seconds:8.2f}  {header}")
PY
fi
