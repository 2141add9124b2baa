#!/usr/bin/env python3
"""The desktop application's first scan of a tree, from its own page, and its memory.

Runs the real corvane-connector under Xvfb in a network namespace of its own (only loopback,
so that discovery sweeps nothing), on a page of its own that adds the tree's music folder and
scans it when told, as the service's interface does. Measures:
  - the page's times, from its go: the rescan command's answer, and the scan's terminal event
    reaching the page (what a user waits on);
  - in the app's process only (the web view's WebKit processes are apart): resident memory idle
    (VmRSS, and its anonymous, file-backed and shared-memory parts from /proc/PID/status) once
    the page has loaded and the start-up work has had IDLE seconds, and the first scan's peak:
    VmHWM from the idle moment (its mark reset through /proc/PID/clear_refs, as
    scan_command_bench does for its own process) until the terminal event reached the page and
    the process went quiet (its CPU time growing by less than 2% of a core over 5 s, or SETTLE
    seconds at most).
Prints one JSON object.

Usage: bench/scan/app_scan.py [--build DIR] [--idle SECS] [--settle SECS] [--cpus LIST] [--smaps FILE] TREE
  TREE: a tree made by bench/scan/make_tree.sh (its music/ folder is scanned).
Needs root (unshare -n), xvfb-run and python3.
"""
import argparse, http.server, json, os, shutil, subprocess, sys, tempfile, threading, time

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>first scan</title>
<script type="module" src="/assets/index-scan.js"></script></head>
<body><p id="state">loading</p></body></html>
"""

# The page: tells it loaded, waits to be told to scan, adds the folder, rescans it as the
# service's interface does and reports the answer and the terminal event.
SCRIPT = """
const ipc = window.__CORVANE_IPC__;
const base = "http://127.0.0.1:%(port)d";
const music = %(music)s;
async function tell(path, body) {
  try { return await (await fetch(base + path, { method: "POST", body: JSON.stringify(body || {}) })).text(); }
  catch (e) { return ""; }
}
let terminal = null;
ipc.listen("local-core:scan-progress", (e) => {
  const p = e.payload || {};
  if (p.terminal && p.phase !== "walk_complete") terminal = { at: Date.now(), phase: p.phase };
});
(async () => {
  await tell("/loaded");
  while ((await tell("/go")) !== "go") await new Promise((r) => setTimeout(r, 250));
  const started = Date.now();
  let reply = null, error = null;
  try {
    const added = await ipc.invoke("local_library_add_source", { input: { path: music } });
    const args = { id: added.source.id };
    if (added.scan_path) args.scanPath = added.scan_path;
    reply = await ipc.invoke("local_library_rescan_source", args);
  } catch (e) { error = typeof e === "string" ? e : JSON.stringify(e); }
  const answered = Date.now();
  while (!terminal && !error && Date.now() - answered < 60000) await new Promise((r) => setTimeout(r, 100));
  await tell("/done", { answer_ms: answered - started, terminal_ms: terminal ? terminal.at - started : null,
                        phase: terminal ? terminal.phase : null, error: error, reply: reply });
})();
"""


class Page(http.server.BaseHTTPRequestHandler):
    state = {"loaded": None, "go": False, "done": None}
    lock = threading.Lock()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0) or 0))
        answer = ""
        with Page.lock:
            if self.path == "/loaded":
                Page.state["loaded"] = Page.state["loaded"] or time.monotonic()
            elif self.path == "/go":
                answer = "go" if Page.state["go"] else "wait"
            elif self.path == "/done":
                Page.state["done"] = json.loads(body or b"{}")
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer.encode())

    def log_message(self, *args):
        pass


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as text:
        for line in text:
            name, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                fields[name] = int(value.split()[0]) / 1024.0
            elif name == "Threads":
                fields[name] = int(value)
    return fields


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as text:
        parts = text.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def wait_for(predicate, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def app_pid(launcher, binary):
    """The app's own process among the launcher's descendants."""
    wanted = os.path.realpath(binary)
    pending = [launcher]
    while pending:
        pid = pending.pop()
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == wanted:
                return pid
            with open(f"/proc/{pid}/task/{pid}/children") as children:
                pending += [int(c) for c in children.read().split()]
        except OSError:
            continue
    return None


def measure(args):
    binary = os.path.abspath(os.path.join(args.build, "app", "corvane-connector"))
    packer = os.path.abspath(os.path.join(args.build, "app", "make-shipped-bundle"))
    music = os.path.join(os.path.abspath(args.tree), "music")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    work = tempfile.mkdtemp(prefix="corvane-app-scan-", dir="/var/tmp")
    app = None
    try:
        source = os.path.join(work, "page")
        os.makedirs(os.path.join(source, "assets"))
        with open(os.path.join(source, "index.html"), "w") as out:
            out.write(PAGE)
        with open(os.path.join(source, "assets", "index-scan.js"), "w") as out:
            out.write(SCRIPT % {"port": server.server_address[1], "music": json.dumps(music)})
        bundle = os.path.join(work, "bundle")
        subprocess.run([packer, source, bundle, os.path.join(work, "identity.hpp"), "0" * 40, "-"],
                       check=True, stdout=subprocess.DEVNULL)
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, CORVANE_SUPPORT_DIR=os.path.join(work, "support"),
                   CORVANE_UI_BUNDLE="local", CORVANE_UI_BUNDLE_DIR=bundle, WAYLAND_DISPLAY="",
                   XDG_RUNTIME_DIR="", XDG_CACHE_HOME="", XDG_DATA_HOME="", XDG_STATE_HOME="",
                   XDG_CONFIG_HOME="")
        prefix = ["taskset", "-c", args.cpus] if args.cpus else []
        app = subprocess.Popen(prefix + ["xvfb-run", "-a", binary], env=env, cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_for(lambda: Page.state["loaded"] is not None, 120):
            sys.exit("the page never loaded")
        pid = app_pid(app.pid, binary)
        if pid is None:
            sys.exit(f"no process of {binary} under xvfb-run")
        time.sleep(args.idle)
        idle = status(pid)
        if args.smaps:
            shutil.copy(f"/proc/{pid}/smaps", args.smaps)
        with open(f"/proc/{pid}/clear_refs", "w") as out:
            out.write("5")
        started = time.monotonic()
        with Page.lock:
            Page.state["go"] = True
        if not wait_for(lambda: Page.state["done"] is not None, 3600):
            sys.exit("the scan never ended")
        done = Page.state["done"]
        # Quiet: the tasks the scan left behind (local art, artwork drain) are done too.
        deadline = time.monotonic() + args.settle
        before = cpu_seconds(pid)
        while time.monotonic() < deadline:
            time.sleep(5)
            now = cpu_seconds(pid)
            if now - before < 0.1:
                break
            before = now
        after = status(pid)
        files = sum(len(f) for _, _, f in os.walk(music))
        print(json.dumps({
            "files": files, "error": done.get("error"), "terminal_phase": done.get("phase"),
            "files_new_or_changed": (done.get("reply") or {}).get("files_new_or_changed"),
            "answer_s": done["answer_ms"] / 1000.0,
            "terminal_s": done["terminal_ms"] / 1000.0 if done.get("terminal_ms") is not None else None,
            "settled_s": time.monotonic() - started,
            "idle_rss_mib": idle["VmRSS"], "idle_anon_mib": idle["RssAnon"], "idle_file_mib": idle["RssFile"],
            "idle_shmem_mib": idle["RssShmem"], "idle_threads": idle["Threads"],
            "scan_peak_rss_mib": after["VmHWM"], "settled_rss_mib": after["VmRSS"]}))
    finally:
        if app is not None:
            try:
                os.killpg(app.pid, 15)
                app.wait(30)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.killpg(app.pid, 9)
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--idle", type=float, default=30)
    parser.add_argument("--settle", type=float, default=120)
    parser.add_argument("--cpus", default="")
    parser.add_argument("--smaps", default="", help="where to copy the idle process's /proc/PID/smaps")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("tree")
    args = parser.parse_args()
    if not args.inside:
        sys.exit(subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:]).returncode)
    measure(args)


if __name__ == "__main__":
    main()
