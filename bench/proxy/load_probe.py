#!/usr/bin/env python3
"""The stream proxy under two loads from outside, run by hand on loopback:
 1. slowloris: N connections that send a request head a byte at a time and never finish it,
    for D seconds, while one ordinary client asks for a 4 KB range twice a second; the proxy's
    open descriptors and threads are sampled each second;
 2. M range GETs of 4 KB started at once, each on its own connection.
Usage: bench/proxy/load_probe.py PROXY_BENCH [--slow 500] [--seconds 60] [--ranges 2000]
PROXY_BENCH is the proxy_bench binary (its --serve mode serves one file and prints its URL)."""
import argparse
import asyncio
import os
import resource
import statistics
import subprocess
import tempfile
import time
import urllib.parse

RANGE = "bytes=1048576-1052671"


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


def process_figures(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
    return fds, threads


async def range_get(host, port, target, timeout):
    """One 4 KB range GET on a fresh connection: (status, seconds) or raises."""
    start = time.monotonic()
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
    try:
        writer.write(f"GET {target} HTTP/1.1\r\nHost: {host}:{port}\r\nRange: {RANGE}\r\n"
                     "Connection: close\r\n\r\n".encode())
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        status = int(head.split(b" ", 2)[1])
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        await asyncio.wait_for(reader.readexactly(length), timeout)
        return status, time.monotonic() - start
    finally:
        writer.close()


async def slow_client(host, port, target, stop_at, stats):
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError:
        stats["refused"] += 1
        return
    stats["open"] += 1
    head = f"GET {target} HTTP/1.1\r\nHost: {host}:{port}\r\nX-Slow: ".encode()
    try:
        for byte in head:
            writer.write(bytes([byte]))
            await writer.drain()
            await asyncio.sleep(0.05)
        while time.monotonic() < stop_at:
            writer.write(b"a")
            await writer.drain()
            try:
                data = await asyncio.wait_for(reader.read(1024), 5)
                if not data:
                    stats["closed_by_proxy"] += 1
                    return
                stats["answered"] += 1
                return
            except asyncio.TimeoutError:
                pass
    except (ConnectionError, OSError):
        stats["closed_by_proxy"] += 1
    finally:
        stats["open"] -= 1
        writer.close()


async def slowloris(host, port, target, pid, count, seconds):
    stop_at = time.monotonic() + seconds
    stats = {"open": 0, "refused": 0, "closed_by_proxy": 0, "answered": 0}
    slow = [asyncio.create_task(slow_client(host, port, target, stop_at, stats)) for _ in range(count)]
    served, failed, latencies, samples = 0, 0, [], []
    while time.monotonic() < stop_at:
        try:
            status, took = await range_get(host, port, target, 5)
            if status == 206:
                served += 1
                latencies.append(took)
            else:
                failed += 1
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
            failed += 1
        samples.append((*process_figures(pid), stats["open"]))
        await asyncio.sleep(0.5)
    await asyncio.gather(*slow, return_exceptions=True)
    print(f"slowloris: {count} slow connections for {seconds} s; "
          f"closed by the proxy {stats['closed_by_proxy']}, refused {stats['refused']}, answered {stats['answered']}")
    print(f"  ordinary client meanwhile: served {served}, failed {failed}, "
          f"p50 {1000 * statistics.median(latencies) if latencies else float('nan'):.1f} ms, "
          f"max {1000 * max(latencies) if latencies else float('nan'):.1f} ms")
    print(f"  proxy descriptors max {max(s[0] for s in samples)}, threads max {max(s[1] for s in samples)}, "
          f"slow connections still open at most {max(s[2] for s in samples)}")


async def concurrent_ranges(host, port, target, pid, count):
    before = process_figures(pid)
    results = await asyncio.gather(*(range_get(host, port, target, 30) for _ in range(count)),
                                   return_exceptions=True)
    latencies = sorted(r[1] for r in results if isinstance(r, tuple) and r[0] == 206)
    errors = len(results) - len(latencies)
    kinds = {}
    for r in results:
        key = type(r).__name__ if not isinstance(r, tuple) else f"status {r[0]}"
        if not (isinstance(r, tuple) and r[0] == 206):
            kinds[key] = kinds.get(key, 0) + 1
    await asyncio.sleep(1)
    after = process_figures(pid)

    def pct(p):
        return 1000 * latencies[min(len(latencies) - 1, int(p * len(latencies)))] if latencies else float("nan")
    print(f"range GETs: {count} at once; completed {len(latencies)}, errors {errors} {kinds or ''}; "
          f"p50 {pct(0.50):.1f} ms, p99 {pct(0.99):.1f} ms")
    print(f"  proxy descriptors/threads before {before[0]}/{before[1]}, after {after[0]}/{after[1]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("proxy_bench")
    parser.add_argument("--slow", type=int, default=500)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--ranges", type=int, default=2000)
    args = parser.parse_args()
    raise_descriptor_limit(65536)
    with tempfile.TemporaryDirectory(prefix="corvane-proxy-probe-") as workdir:
        track = os.path.join(workdir, "track.flac")
        with open(track, "wb") as out:
            out.write(os.urandom(8 * 1024 * 1024))
        # proxy_bench serves until its standard input closes.
        proxy = subprocess.Popen([args.proxy_bench, "--serve", track], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        try:
            url = urllib.parse.urlsplit(proxy.stdout.readline().strip())
            target = url.path + (f"?{url.query}" if url.query else "")
            host, port = url.hostname, url.port
            asyncio.run(slowloris(host, port, target, proxy.pid, args.slow, args.seconds))
            asyncio.run(concurrent_ranges(host, port, target, proxy.pid, args.ranges))
        finally:
            proxy.stdin.close()
            try:
                proxy.wait(10)
            except subprocess.TimeoutExpired:
                proxy.terminate()
                proxy.wait()


if __name__ == "__main__":
    main()
