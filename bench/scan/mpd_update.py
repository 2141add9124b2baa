"""MPD's database update of a tree, the reference the scan is held against.

    mpd_update.py MUSIC_DIR [REPEAT]

Runs a private MPD (its own mpd.conf in a temporary folder: music_directory on the tree, db_file
and socket beside it, a null audio output, no automatic update) and prints one JSON object:
  - first_s: the update of an empty database, timed from the protocol's `update` until the
    database is done (status without updating_db, waited on with `idle update`), fastest of
    REPEAT, each on a fresh empty database with MPD already started;
  - rescan_s: the update again with nothing changed, fastest of REPEAT;
  - songs: the songs MPD's database holds after the update;
  - peak_rss_mib: MPD's peak resident memory (VmHWM) over the whole run.
The empty database is made by one MPD start on an empty folder, so that MPD's own update of a
missing database at start-up never runs on the tree. The caller pins the cores (taskset) and
holds any measurement lock; MPD runs as this process's child and inherits both.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CONF = """music_directory "{music}"
db_file "{dir}/database"
log_file "{dir}/log"
pid_file "{dir}/pid"
state_file "{dir}/state"
bind_to_address "{dir}/socket"
auto_update "no"
zeroconf_enabled "no"
audio_output {{
  type "null"
  name "null"
}}
"""


class Client:
    def __init__(self, path):
        deadline = time.monotonic() + 30
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.file = self.sock.makefile("rwb")
        greeting = self.file.readline()
        assert greeting.startswith(b"OK MPD"), greeting

    def command(self, line):
        self.file.write(line.encode() + b"\n")
        self.file.flush()
        answer = {}
        while True:
            got = self.file.readline().decode()
            if got == "OK\n":
                return answer
            if got.startswith("ACK") or not got:
                raise RuntimeError(f"{line}: {got!r}")
            key, _, value = got.rstrip("\n").partition(": ")
            answer[key] = value

    def update_until_done(self):
        """Seconds from `update` until the status shows no update running."""
        started = time.monotonic()
        self.command("update")
        # MPD keeps the events a client was not idle for, so an update ending between the
        # status and the idle still wakes the idle.
        while "updating_db" in self.command("status"):
            self.command("idle update")
        return time.monotonic() - started

    def close(self):
        self.file.close()
        self.sock.close()


def start(conf):
    return subprocess.Popen(["mpd", "--no-daemon", "--stderr", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(mpd):
    mpd.terminate()
    try:
        mpd.wait(30)
    except subprocess.TimeoutExpired:
        mpd.kill()
        mpd.wait()


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def empty_database(work):
    """A database file with no songs in it, made by MPD on an empty folder."""
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    conf = os.path.join(work, "empty.conf")
    with open(conf, "w") as out:
        out.write(CONF.format(music=empty, dir=work))
    mpd = start(conf)
    try:
        client = Client(os.path.join(work, "socket"))
        client.update_until_done()
        client.close()
    finally:
        stop(mpd)
    shutil.copy(os.path.join(work, "database"), os.path.join(work, "empty-database"))


def main():
    music = os.path.abspath(sys.argv[1])
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    work = tempfile.mkdtemp(prefix="corvane-mpd-", dir="/var/tmp")
    try:
        empty_database(work)
        conf = os.path.join(work, "mpd.conf")
        with open(conf, "w") as out:
            out.write(CONF.format(music=music, dir=work))
        first, rescan, songs, rss = [], [], 0, 0.0
        for _ in range(repeat):
            shutil.copy(os.path.join(work, "empty-database"), os.path.join(work, "database"))
            mpd = start(conf)
            try:
                client = Client(os.path.join(work, "socket"))
                first.append(client.update_until_done())
                songs = int(client.command("stats").get("songs", 0))
                rescan.append(client.update_until_done())
                rss = max(rss, peak_rss_mib(mpd.pid))
                client.close()
            finally:
                stop(mpd)
        print(json.dumps({"first_s": min(first), "rescan_s": min(rescan), "songs": songs, "peak_rss_mib": rss}))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
