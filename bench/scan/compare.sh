#!/usr/bin/env bash
# The scan's cost beside its floor on trees of several sizes, run by hand:
#  - the stat walk: `find -printf '%s %T@\n'` over the tree, what any rescan must at least do;
#  - the floor: scan_bench's floor_tag_read, a walk and a TagLib read of every file's tags and
#    audio properties on every core, with no catalogue, what any first scan must at least do;
#  - scan_bench's first scan, full-walk rescan and no-change rescan, and a first scan killed three
#    times (SIGKILL) and then finished, beside the clean first scan;
#  - the first scan's own phases (walk, tag drain, materialisation), each per file.
# Each size runs REPEAT times (the machine may be shared: the table keeps each phase's fastest
# run and shows CPU time beside wall time); page cache warm. Per phase: wall and CPU time,
# files/s, time per file and peak resident memory; then the ratios to the floor and to the stat
# walk, and how the time per file and the memory grow from the smallest to the largest tree.
#
# Usage: bench/scan/compare.sh [--sizes equal-sizes|distinct-sizes] [--layout albums|scattered|both]
#                              [--repeat N] [--cpus LIST] [--trees DIR] [--build DIR] [FILES ...]
#   --layout: the trees' layout (make_tree.sh; default albums); both runs every size in each.
#   FILES: tree sizes (default 2000 10000 50000); trees are made with make_tree.sh under DIR
#   (default /var/tmp/corvane-scan-trees, never inside the repository) or reused when present.
#   --cpus 0,1 runs everything on those cores only (taskset).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sizes_mode=equal-sizes
layouts=(albums)
repeat=1
cpus=""
trees=/var/tmp/corvane-scan-trees
build=build
counts=()
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes_mode=$2; shift 2;;
    --layout) case $2 in both) layouts=(albums scattered);; *) layouts=("$2");; esac; shift 2;;
    --repeat) repeat=$2; shift 2;;
    --cpus) cpus=$2; shift 2;;
    --trees) trees=$2; shift 2;;
    --build) build=$2; shift 2;;
    -h|--help) sed -n '2,19p' "$0"; exit 0;;
    *) counts+=("$1"); shift;;
  esac
done
[ ${#counts[@]} -gt 0 ] || counts=(2000 10000 50000)
bench_binary="$build/bench/scan_bench"
[ -x "$bench_binary" ] || { echo "missing $bench_binary (cmake --build --preset default --target scan_bench)"; exit 1; }

for layout in "${layouts[@]}"; do
tree_dirs=()
for n in "${counts[@]}"; do
  # Album trees keep the names they had before layouts were chosen, so made trees are reused.
  dir="$trees/$sizes_mode-$n"
  [ "$layout" = albums ] || dir="$trees/$layout-$sizes_mode-$n"
  if [ ! -d "$dir/music" ] || [ "$(find "$dir/music" -type f | wc -l)" -ne "$n" ]; then
    echo "making $dir" >&2
    "$here/make_tree.sh" "$dir" "$n" "$sizes_mode" "$layout" >&2
  fi
  tree_dirs+=("$dir")
done

python3 - "$bench_binary" "$repeat" "$cpus" "$sizes_mode, $layout" "${tree_dirs[@]}" <<'PY'
import json, os, resource, subprocess, sys, tempfile, time

bench, repeat, cpus, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
trees = sys.argv[5:]
prefix = ["taskset", "-c", cpus] if cpus else []

def timed(command, **kwargs):
    """Wall and CPU seconds (of the children) of one command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(prefix + command, check=True, **kwargs)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, after.ru_maxrss / 1024.0

PHASES = [("stat walk", None), ("floor", "floor_tag_read"), ("first scan", "first_scan"),
          ("full-walk rescan", "rescan_unchanged/full_walk:1"), ("no-change rescan", "rescan_unchanged/full_walk:0"),
          ("scan after 3 kills", "first_scan_after_three_kills")]

results = {}
for tree in trees:
    music = os.path.join(tree, "music")
    files = sum(len(f) for _, _, f in os.walk(music))
    # A warm page cache: every byte read once before anything is timed.
    subprocess.run(f"find '{music}' -type f -print0 | xargs -0 cat > /dev/null", shell=True, check=True)
    best = {}
    for _ in range(repeat):
        wall, cpu, _ = timed(["find", music, "-printf", "%s %T@\\n"], stdout=subprocess.DEVNULL)
        if "stat walk" not in best or wall < best["stat walk"]["wall_s"]:
            best["stat walk"] = {"wall_s": wall, "cpu_s": cpu, "files": files, "peak_rss_mib": float("nan")}
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            subprocess.run(prefix + [bench, "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, CORVANE_SCAN_BENCH_TREE=tree))
            runs = json.load(open(out.name))["benchmarks"]
        for phase, name in PHASES[1:]:
            run = next((r for r in runs if r["name"].startswith(name + "/")), None)
            if run is None or run.get("error_occurred"):
                sys.exit(f"{tree}: {name} failed: {run and run.get('error_message')}")
            if phase not in best or run["wall_s"] < best[phase]["wall_s"]:
                best[phase] = run
    results[tree] = (files, best)

def ms(seconds): return f"{seconds * 1e3:,.0f} ms" if seconds < 10 else f"{seconds:,.1f} s"

print(f"\nScan cost, {mode}, fastest of {repeat} run(s) per phase"
      + (f", cores {cpus}" if cpus else f", {os.cpu_count()} cores") + "\n")
print("| files | phase | wall | CPU | files/s | wall per file | CPU per file | peak RSS | ratio |")
print("|---|---|---|---|---|---|---|---|---|")
for tree, (files, best) in results.items():
    floor, walk = best["floor"]["wall_s"], best["stat walk"]["wall_s"]
    reference = {"first scan": ("floor", floor), "full-walk rescan": ("stat walk", walk),
                 "no-change rescan": ("stat walk", walk),
                 "scan after 3 kills": ("first scan", best["first scan"]["wall_s"])}
    for phase, _ in PHASES:
        r = best[phase]
        wall, cpu = r["wall_s"], r["cpu_s"]
        ratio = ""
        if phase in reference:
            ratio = f"{wall / reference[phase][1]:.1f}x {reference[phase][0]}"
        rss = "" if r["peak_rss_mib"] != r["peak_rss_mib"] else f"{r['peak_rss_mib']:.0f} MiB"
        print(f"| {files:,} | {phase} | {ms(wall)} | {ms(cpu)} | {files / wall:,.0f} | "
              f"{wall / files * 1e6:,.1f} µs | {cpu / files * 1e6:,.1f} µs | {rss} | {ratio} |")

# The first scan's own phases, from its fastest run: the walk (with the tag reads beside it),
# the tag reads left after the walk, materialisation.
FIRST_SCAN_PHASES = [("walk", "walk_s", "walk_cpu_s"), ("tag drain", "tag_drain_s", "tag_drain_cpu_s"),
                     ("materialise", "materialize_s", "materialize_cpu_s")]
print("\nFirst scan by phase (its fastest run)\n")
print("| files | phase | wall | CPU | wall per file | CPU per file | share of the scan |")
print("|---|---|---|---|---|---|---|")
for tree, (files, best) in results.items():
    run = best["first scan"]
    for phase, wall_key, cpu_key in FIRST_SCAN_PHASES:
        wall, cpu = run.get(wall_key, float("nan")), run.get(cpu_key, float("nan"))
        print(f"| {files:,} | {phase} | {ms(wall)} | {ms(cpu)} | {wall / files * 1e6:,.1f} µs | "
              f"{cpu / files * 1e6:,.1f} µs | {wall / run['wall_s'] * 100:.0f}% |")

if len(results) > 1:
    (small_files, small), (large_files, large) = list(results.values())[0], list(results.values())[-1]
    print(f"\nGrowth from {small_files:,} to {large_files:,} files (1.0x = flat)\n")
    print("| phase | wall per file | CPU per file | peak RSS |")
    print("|---|---|---|---|")
    for phase, _ in PHASES:
        a, b = small[phase], large[phase]
        grow = lambda key: (b[key] / large_files) / (a[key] / small_files)
        rss = "" if a["peak_rss_mib"] != a["peak_rss_mib"] else f"{b['peak_rss_mib'] / a['peak_rss_mib']:.2f}x"
        print(f"| {phase} | {grow('wall_s'):.2f}x | {grow('cpu_s'):.2f}x | {rss} |")
    for phase, wall_key, cpu_key in FIRST_SCAN_PHASES:
        a, b = small["first scan"], large["first scan"]
        grow = lambda key: (b[key] / large_files) / (a[key] / small_files) if a[key] > 0 else float("nan")
        print(f"| first scan: {phase} | {grow(wall_key):.2f}x | {grow(cpu_key):.2f}x | |")
    if len(results) > 2:
        (mid_files, mid) = list(results.values())[-2]
        print(f"\nfirst scan peak RSS from {mid_files:,} to {large_files:,} files: "
              f"{large['first scan']['peak_rss_mib'] / mid['first scan']['peak_rss_mib']:.2f}x")
PY
done
