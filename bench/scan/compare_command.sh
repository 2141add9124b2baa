#!/usr/bin/env bash
# The scan command (through the orchestrator to its terminal event) beside the engine-level
# scan of the same tree, in one run, on trees of several sizes:
#  - scan_bench's first_scan and no-change rescan (rescan_unchanged/full_walk:0): the engine alone;
#  - scan_command_bench's first_scan_command and rescan_command: the command as the page runs it.
# Per size: wall time, files/s and peak resident memory of each, the command's split (walk, tag
# read, database write, materialisation, post-scan passes, drain and waits, when the work after the
# answer settled, the stable-id refresh), and the targets:
# first scan command at most 1.10x the engine's first scan, no-change rescan at least 20x faster
# than the first scan command, the command's answer at most 1.10x its terminal event, peak
# memory flat in the file count.
#
# Usage: bench/scan/compare_command.sh [--layout albums|scattered|both] [--trees DIR] [--build DIR] [FILES ...]
#   --layout: the trees' layout (make_tree.sh; default albums); both runs every size in each.
#   FILES: tree sizes (default 2000 10000), made with make_tree.sh under DIR
#   (default /var/tmp/corvane-scan-trees) or reused when present.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
trees=/var/tmp/corvane-scan-trees
build=build
layouts=(albums)
counts=()
while [ $# -gt 0 ]; do
  case $1 in
    --layout) case $2 in both) layouts=(albums scattered);; *) layouts=("$2");; esac; shift 2;;
    --trees) trees=$2; shift 2;;
    --build) build=$2; shift 2;;
    -h|--help) sed -n '2,15p' "$0"; exit 0;;
    *) counts+=("$1"); shift;;
  esac
done
[ ${#counts[@]} -gt 0 ] || counts=(2000 10000)
for binary in scan_bench scan_command_bench; do
  [ -x "$build/bench/$binary" ] || { echo "missing $build/bench/$binary (cmake --build --preset default --target $binary)"; exit 1; }
done

for layout in "${layouts[@]}"; do
echo "layout: $layout"
tree_dirs=()
for n in "${counts[@]}"; do
  dir="$trees/equal-sizes-$n"
  [ "$layout" = albums ] || dir="$trees/$layout-equal-sizes-$n"
  if [ ! -d "$dir/music" ] || [ "$(find "$dir/music" -type f | wc -l)" -ne "$n" ]; then
    echo "making $dir" >&2
    "$here/make_tree.sh" "$dir" "$n" equal-sizes "$layout" >&2
  fi
  tree_dirs+=("$dir")
done

python3 - "$build/bench" "${tree_dirs[@]}" <<'PY'
import json, os, subprocess, sys, tempfile

bench_dir, trees = sys.argv[1], sys.argv[2:]

def run(binary, tree, pattern):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([os.path.join(bench_dir, binary), "--benchmark_filter=" + pattern,
                        "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, CORVANE_SCAN_BENCH_TREE=tree))
        runs = json.load(open(out.name))["benchmarks"]
    for r in runs:
        if r.get("error_occurred"):
            sys.exit(f"{tree}: {r['name']} failed: {r.get('error_message')}")
    return runs

def pick(runs, name):
    return next(r for r in runs if r["name"].startswith(name + "/") or r["name"] == name)

rows = []
for tree in trees:
    music = os.path.join(tree, "music")
    subprocess.run(f"find '{music}' -type f -print0 | xargs -0 cat > /dev/null", shell=True, check=True)
    engine = run("scan_bench", tree, "^(first_scan|rescan_unchanged/full_walk:0)")
    command = run("scan_command_bench", tree, ".")
    rows.append((tree, pick(engine, "first_scan"), pick(engine, "rescan_unchanged/full_walk:0"),
                 pick(command, "first_scan_command"), pick(command, "rescan_command")))

def s(v): return f"{v:.2f} s"
print("\n| files | phase | engine wall | command wall | command/engine | command files/s | command µs per file | "
      "command answer | answer/terminal | command peak RSS |")
print("|---|---|---|---|---|---|---|---|---|---|")
for tree, e_first, e_rescan, c_first, c_rescan in rows:
    n = int(c_first["files"])
    for phase, e, c in (("first scan", e_first, c_first), ("no-change rescan", e_rescan, c_rescan)):
        print(f"| {n:,} | {phase} | {s(e['wall_s'])} | {s(c['wall_s'])} | {c['wall_s'] / e['wall_s']:.2f}x | "
              f"{c['files_per_s']:,.0f} | {c['us_per_file']:,.0f} µs | {s(c['answer_s'])} | "
              f"{c['answer_to_terminal']:.2f}x | {c['peak_rss_mib']:.0f} MiB |")

print("\n| files | command phase | walk | tag read (all workers) | db write | materialise | post-scan | drain and waits | "
      "settled after answer | stable-id refresh |")
print("|---|---|---|---|---|---|---|---|---|---|")
for tree, _, _, c_first, c_rescan in rows:
    n = int(c_first["files"])
    for phase, c in (("first scan", c_first), ("no-change rescan", c_rescan)):
        print(f"| {n:,} | {phase} | {c['walk_ms']:.0f} ms | {c['tag_read_ms']:.0f} ms | {c['db_write_ms']:.0f} ms | "
              f"{c['materialize_ms']:.0f} ms | {c['post_scan_ms']:.0f} ms | {c['drain_and_waits_ms']:.0f} ms | "
              f"{s(c['settled_s'])} | {c['stable_id_refresh_ms']:.0f} ms |")

print("\nTargets")
for tree, e_first, _, c_first, c_rescan in rows:
    n = int(c_first["files"])
    ratio = c_first["wall_s"] / e_first["wall_s"]
    speedup = c_first["wall_s"] / c_rescan["wall_s"]
    print(f"- {n:,} files: first scan command {ratio:.2f}x engine (target <= 1.10x: {'met' if ratio <= 1.10 else 'missed'}); "
          f"no-change rescan {speedup:.0f}x faster (target >= 20x: {'met' if speedup >= 20 else 'missed'}); "
          f"answer {c_first['answer_to_terminal']:.2f}x terminal event "
          f"(target <= 1.10x: {'met' if c_first['answer_to_terminal'] <= 1.10 else 'missed'})")
if len(rows) > 1:
    small, large = rows[0][3], rows[-1][3]
    print(f"- first scan command peak RSS from {int(small['files']):,} to {int(large['files']):,} files: "
          f"{large['peak_rss_mib'] / small['peak_rss_mib']:.2f}x (flat is 1.0x)")
PY
done
