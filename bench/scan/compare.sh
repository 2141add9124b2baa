#!/usr/bin/env bash
# The scan's cost beside its floor on trees of several sizes, run by hand:
#  - the stat walk: `find -printf '%s %T@\n'` over the tree, what any rescan must at least do;
#  - the floor: scan_bench's floor_tag_read, a walk and a TagLib read of every file's tags and
#    audio properties on every core, with no catalogue, what any first scan must at least do;
#  - scan_bench's first scan, full-walk rescan and no-change rescan, and a first scan killed three
#    times (SIGKILL) and then finished, beside the clean first scan;
#  - the first scan's own phases (walk, tag drain, materialisation), each per file;
#  - the app's own scan command (scan_command_bench): a first scan timed to its answer, to the
#    end of the scan's own work after the answer (clean-up passes, stable-id refresh) and to
#    settled (the local-art pass and the paced artwork drain it leaves behind done too, or not
#    within --settle-limit); the no-change rescan at start (a new handle on the same catalogue,
#    as after a start of the app) and the no-change rescan of the same handle;
#  - with --real-app, the real app (app_scan.py: corvane-connector under Xvfb in a network
#    namespace of its own, its page adding the tree's folder), timed to the scan's terminal event
#    on the page, and its process's peak resident memory (needs root and xvfb-run);
#  - MPD's database update of the same tree (mpd_update.py: a private MPD, timed from the
#    protocol's `update` until the database is done), first on an empty database, then with
#    nothing changed; MPD's peak resident memory.
# Each size runs REPEAT times (the machine may be shared: the table keeps each phase's fastest
# run and shows CPU time beside wall time); page cache warm. Per phase: wall and CPU time,
# files/s, time per file and peak resident memory; then the ratios to the floor and to the stat
# walk, and how the time per file and the memory grow from the smallest to the largest tree.
#
# Then, beside MPD: every size's app command, engine, floor and MPD with the ratios, and the
# growth of the time per file from the smallest to the largest tree.
#
# Usage: bench/scan/compare.sh [--sizes equal-sizes|distinct-sizes] [--layout albums|scattered|both]
#                              [--repeat N] [--cpus LIST] [--lock FILE] [--settle-limit SECS]
#                              [--skip-kills] [--real-app] [--trees DIR] [--build DIR] [FILES ...]
#   --layout: the trees' layout (make_tree.sh; default both: every size in each).
#   FILES: tree sizes (default 2000 10000 50000 100000); trees are made with make_tree.sh under DIR
#   (default /var/tmp/corvane-scan-trees, never inside the repository) or reused when present.
#   --cpus 0,1 runs everything on those cores only (taskset); --lock FILE holds FILE (flock)
#   around every measurement, for machines where others measure on the same cores.
#   --settle-limit: how long the app command's phases wait for the tasks a scan left behind
#   (default 120 s); --skip-kills leaves out the first scan killed three times.
#   --real-app: the real app's first scan beside MPD too (the build's app/corvane-connector).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sizes_mode=equal-sizes
layouts=(albums scattered)
repeat=1
cpus=""
lock=""
settle_limit=120
skip_kills=0
real_app=0
trees=/var/tmp/corvane-scan-trees
build=build
counts=()
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes_mode=$2; shift 2;;
    --layout) case $2 in both) layouts=(albums scattered);; *) layouts=("$2");; esac; shift 2;;
    --repeat) repeat=$2; shift 2;;
    --cpus) cpus=$2; shift 2;;
    --lock) lock=$2; shift 2;;
    --settle-limit) settle_limit=$2; shift 2;;
    --skip-kills) skip_kills=1; shift;;
    --real-app) real_app=1; shift;;
    --trees) trees=$2; shift 2;;
    --build) build=$2; shift 2;;
    -h|--help) sed -n '2,38p' "$0"; exit 0;;
    *) counts+=("$1"); shift;;
  esac
done
[ ${#counts[@]} -gt 0 ] || counts=(2000 10000 50000 100000)
bench_binary="$build/bench/scan_bench"
for binary in scan_bench scan_command_bench; do
  [ -x "$build/bench/$binary" ] || { echo "missing $build/bench/$binary (cmake --build --preset default --target $binary)"; exit 1; }
done
if [ "$real_app" = 1 ]; then
  [ -x "$build/app/corvane-connector" ] || { echo "missing $build/app/corvane-connector"; exit 1; }
  command -v xvfb-run > /dev/null || { echo "missing xvfb-run (apt-get install xvfb)"; exit 1; }
  [ "$(id -u)" = 0 ] || { echo "--real-app needs root (a network namespace of its own)"; exit 1; }
fi
command -v mpd > /dev/null || { echo "missing mpd (apt-get install mpd; stop any system mpd service)"; exit 1; }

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

python3 - "$bench_binary" "$repeat" "$cpus" "$sizes_mode, $layout" "$lock" "$settle_limit" "$skip_kills" "$here" \
  "$real_app" "${tree_dirs[@]}" <<'PY'
import json, math, os, resource, subprocess, sys, tempfile, time

bench, repeat, cpus, mode, lock, settle_limit, skip_kills, here, real_app = sys.argv[1:10]
repeat, skip_kills, real_app = int(repeat), skip_kills == "1", real_app == "1"
trees = sys.argv[10:]
command_bench = os.path.join(os.path.dirname(bench), "scan_command_bench")
prefix = (["flock", lock] if lock else []) + (["taskset", "-c", cpus] if cpus else [])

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
            only = ["--benchmark_filter=-first_scan_after_three_kills"] if skip_kills else []
            subprocess.run(prefix + [bench, "--benchmark_out=" + out.name, "--benchmark_out_format=json"] + only,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, CORVANE_SCAN_BENCH_TREE=tree))
            runs = json.load(open(out.name))["benchmarks"]
        for phase, name in PHASES[1:]:
            if skip_kills and name == "first_scan_after_three_kills":
                best[phase] = {"wall_s": float("nan"), "cpu_s": float("nan"), "peak_rss_mib": float("nan")}
                continue
            run = next((r for r in runs if r["name"].startswith(name + "/")), None)
            if run is None or run.get("error_occurred"):
                sys.exit(f"{tree}: {name} failed: {run and run.get('error_message')}")
            if phase not in best or run["wall_s"] < best[phase]["wall_s"]:
                best[phase] = run
        # The app's own command, first scan and the two no-change rescans.
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            subprocess.run(prefix + [command_bench, "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, CORVANE_SCAN_BENCH_TREE=tree,
                                    CORVANE_SCAN_BENCH_SETTLE_LIMIT_S=settle_limit))
            runs = json.load(open(out.name))["benchmarks"]
        for name in ("first_scan_command", "rescan_at_start_command", "rescan_command"):
            run = next((r for r in runs if r["name"].startswith(name + "/")), None)
            if run is None or run.get("error_occurred"):
                sys.exit(f"{tree}: {name} failed: {run and run.get('error_message')}")
            if name not in best or run["answer_s"] < best[name]["answer_s"]:
                best[name] = run
        if real_app:
            # The app's process is held to the cores by app_scan.py itself: flock only here.
            got = subprocess.run((["flock", lock] if lock else [])
                                 + ["python3", os.path.join(here, "app_scan.py"), "--build", os.path.dirname(os.path.dirname(bench)),
                                    "--idle", "10", "--settle", settle_limit] + (["--cpus", cpus] if cpus else []) + [tree],
                                 check=True, capture_output=True, text=True)
            run = json.loads(got.stdout.strip().splitlines()[-1])
            if run["error"] or run["terminal_s"] is None or run["files_new_or_changed"] != files:
                sys.exit(f"{tree}: the real app's scan failed: {run}")
            if "real app" not in best or run["terminal_s"] < best["real app"]["terminal_s"]:
                best["real app"] = run
        # MPD's update of the same tree, MPD and this script's client on the same cores.
        got = subprocess.run(prefix + ["python3", os.path.join(here, "mpd_update.py"), music, "1"],
                             check=True, capture_output=True, text=True)
        mpd = json.loads(got.stdout)
        if mpd["songs"] != files:
            sys.exit(f"{tree}: MPD's database holds {mpd['songs']} songs of {files} files")
        if "mpd" not in best or mpd["first_s"] < best["mpd"]["first_s"]:
            best["mpd"] = mpd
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

# Beside MPD. "x MPD" is how many times faster than MPD's update (2.00x: half MPD's time).
def faster(mpd_s, ours_s): return f"{mpd_s / ours_s:.2f}x" if ours_s > 0 else "not settled"
def secs(v): return "not settled" if v < 0 else ms(v)
print(f"\nBeside MPD, {mode}\n")
print("| files | MPD update | app: answer | app: scan's work done | app: settled | artwork jobs left | engine first scan "
      "| floor | answer x MPD | work done x MPD | settled x MPD | engine x MPD | engine / floor |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for tree, (files, best) in results.items():
    mpd, app, engine, floor = best["mpd"]["first_s"], best["first_scan_command"], best["first scan"]["wall_s"], best["floor"]["wall_s"]
    print(f"| {files:,} | {ms(mpd)} | {ms(app['answer_s'])} | {ms(app['finished_s'])} | {secs(app['settled_s'])} | "
          f"{app['artwork_jobs']:,.0f} | {ms(engine)} | {ms(floor)} | {faster(mpd, app['answer_s'])} | "
          f"{faster(mpd, app['finished_s'])} | {faster(mpd, app['settled_s'])} | {faster(mpd, engine)} | "
          f"{engine / floor:.1f}x |")
if real_app:
    print("\n| files | MPD update | real app: answer | real app: terminal event | terminal event x MPD "
          "| real app: idle RSS | real app: scan's peak RSS | MPD peak RSS | app / MPD |")
    print("|---|---|---|---|---|---|---|---|---|")
    for tree, (files, best) in results.items():
        mpd, app = best["mpd"], best["real app"]
        print(f"| {files:,} | {ms(mpd['first_s'])} | {ms(app['answer_s'])} | {ms(app['terminal_s'])} | "
              f"{faster(mpd['first_s'], app['terminal_s'])} | {app['idle_rss_mib']:.0f} MiB | "
              f"{app['scan_peak_rss_mib']:.0f} MiB | {mpd['peak_rss_mib']:.0f} MiB | "
              f"{app['scan_peak_rss_mib'] / mpd['peak_rss_mib']:.2f}x |")
print("\n| files | MPD no-change update | app rescan at start: answer | work done | rescan (same handle): answer "
      "| engine no-change rescan | at start x MPD (answer) | at start x MPD (work done) | engine x MPD |")
print("|---|---|---|---|---|---|---|---|---|")
for tree, (files, best) in results.items():
    mpd, start, again, engine = best["mpd"]["rescan_s"], best["rescan_at_start_command"], best["rescan_command"], best["no-change rescan"]["wall_s"]
    print(f"| {files:,} | {ms(mpd)} | {ms(start['answer_s'])} | {ms(start['finished_s'])} | {ms(again['answer_s'])} | "
          f"{ms(engine)} | {faster(mpd, start['answer_s'])} | {faster(mpd, start['finished_s'])} | {faster(mpd, engine)} |")
print("\n| files | peak RSS: app (first scan command) | engine (first scan) | MPD | app / MPD | engine / MPD |")
print("|---|---|---|---|---|---|")
for tree, (files, best) in results.items():
    app, engine, mpd = best["first_scan_command"]["peak_rss_mib"], best["first scan"]["peak_rss_mib"], best["mpd"]["peak_rss_mib"]
    print(f"| {files:,} | {app:.0f} MiB | {engine:.0f} MiB | {mpd:.0f} MiB | {app / mpd:.2f}x | {engine / mpd:.2f}x |")
if len(results) > 1:
    sized = sorted(results.values(), key=lambda r: r[0])
    small_files, small = next(((f, b) for f, b in sized if f >= 10000), sized[0])
    large_files, large = sized[-1]
    if large_files > small_files:
        def grow(a, b): return (b / large_files) / (a / small_files) if a > 0 and b > 0 else float("nan")
        print(f"\nTime per file from {small_files:,} to {large_files:,} files (1.0x = flat)\n")
        print("| | growth |")
        print("|---|---|")
        for label, pick in (("app: answer", lambda b: b["first_scan_command"]["answer_s"]),
                            ("app: scan's work done", lambda b: b["first_scan_command"]["finished_s"]),
                            ("app: settled", lambda b: b["first_scan_command"]["settled_s"]),
                            ("app: rescan at start", lambda b: b["rescan_at_start_command"]["answer_s"]),
                            ("engine first scan", lambda b: b["first scan"]["wall_s"]),
                            ("floor", lambda b: b["floor"]["wall_s"]),
                            ("MPD update", lambda b: b["mpd"]["first_s"]),
                            ("MPD no-change update", lambda b: b["mpd"]["rescan_s"])):
            print(f"| {label} | {grow(pick(small), pick(large)):.2f}x |")
PY
done
