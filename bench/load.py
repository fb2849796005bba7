#!/usr/bin/env python3
"""Brindlex under load, against a release build, each part with a peer or a
reference measured in the same run:

- many: 32 tasks x 16 connections at once from a loopback nginx, while
  /api/status is polled 10 times a second. Wall time, peak RSS and the status
  latency under that load; aria2c (-j32 -x16 -s16) on the same files as peer.
  Every file is checked by SHA-256.
- list: 10,000 tasks in the list, and 1,000: start-up time, RSS, and
  /api/status latency at 10 polls a second, next to GET / (the static page)
  of the same process.
- add: 1,000 links in one /api/add request: time until it answers, and the
  state file holds all of them when it does.
- cycles: a long soak compressed into a bounded loop: add 8 files, download,
  clear, again and again; resident memory, threads and open files after
  every block of cycles (they must level off, not grow).

Run inside a private network namespace (bench/run.sh does that):
    bench/run.sh load [--part many|list|add|cycles|all] [--size-mib 32] [--cycles 200]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from benchlib import App, call, proc_peak_rss_mib, proc_status, sha256_file, start_nginx, stop


def timed_get(port, path):
    t = time.monotonic()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=60) as r:
        body = r.read()
    return (time.monotonic() - t) * 1000, len(body)


def summary(ms):
    ms = sorted(ms)
    return (f"median {statistics.median(ms):6.2f} ms  p99 {ms[min(len(ms) - 1, int(len(ms) * .99))]:6.2f} ms  "
            f"max {ms[-1]:6.2f} ms  ({len(ms)} polls)")


class Poller:
    """GET /api/status ten times a second on a thread of its own."""

    def __init__(self, port, path="/api/status"):
        self.port, self.path, self.ms, self.stop = port, path, [], False
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        nxt = time.monotonic()
        while not self.stop:
            self.ms.append(timed_get(self.port, self.path)[0])
            nxt += 0.1
            time.sleep(max(0, nxt - time.monotonic()))

    def end(self):
        self.stop = True
        self.t.join()
        return self.ms


def serve_files(work, files):
    """Random files of the given names and sizes behind a loopback nginx."""
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    for name, size in files:
        with open(os.path.join(www, name), "wb") as f:
            left = size
            while left:
                n = min(left, 1 << 22)
                f.write(os.urandom(n))
                left -= n
    proc, port = start_nginx(work, www, worker_connections=4096)
    return proc, port, www


def part_many(work, size_mib):
    files = [(f"f{i:02d}.bin", size_mib << 20) for i in range(32)]
    nginx, port, www = serve_files(work, files)
    try:
        want = {name: sha256_file(os.path.join(www, name)) for name, _ in files}
        urls = [f"http://127.0.0.1:{port}/{name}" for name, _ in files]
        total = sum(s for _, s in files)

        app = App(work, settings={"maxConcurrent": 32, "defaultConns": 16})
        poll = Poller(app.port)
        t0 = time.monotonic()
        call(app.port, "/api/add", {"urls": "\n".join(urls), "conns": 16})
        most_running = 0
        while True:
            st = app.status()
            most_running = max(most_running, st["counts"].get("downloading", 0))
            if st["counts"].get("done", 0) == 32:
                break
            bad = [t for t in st["tasks"] if t["status"] in ("failed", "retrying")]
            if bad:
                raise RuntimeError("a task failed: " + bad[0].get("err", ""))
            time.sleep(0.05)
        wall = time.monotonic() - t0
        lat = poll.end()
        rss = proc_peak_rss_mib(app.proc.pid)
        threads = proc_status(app.proc.pid, "Threads")
        for t in st["tasks"]:
            if sha256_file(t["path"]) != want[t["filename"]]:
                raise RuntimeError("wrong bytes in " + t["path"])
        app.close()

        out = tempfile.mkdtemp(dir=work)
        with open(os.path.join(work, "urls.txt"), "w") as f:
            f.write("\n".join(urls) + "\n")
        t0 = time.monotonic()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "aria2c", "-j32", "-x16", "-s16", "-k1M", "-q",
                            "--console-log-level=error", "--summary-interval=0", "-d", out,
                            "-i", os.path.join(work, "urls.txt")], stderr=subprocess.PIPE, text=True)
        awall = time.monotonic() - t0
        if r.returncode != 0:
            raise RuntimeError("aria2c failed: " + r.stderr)
        arss = int(r.stderr.strip().splitlines()[-1]) / 1024
        shutil.rmtree(out, ignore_errors=True)

        mib = total / (1 << 20)
        print(f"many: 32 tasks x 16 connections, {mib:.0f} MiB in all, up to {most_running} running at once")
        print(f"  brindlex  wall {wall:6.2f} s  {mib / wall:7.1f} MiB/s  peak rss {rss:6.1f} MiB  "
              f"threads at the end {threads}; all 32 files equal their sources (SHA-256)")
        print(f"  aria2c    wall {awall:6.2f} s  {mib / awall:7.1f} MiB/s  peak rss {arss:6.1f} MiB")
        print(f"  ratio brindlex/aria2c: wall {wall / awall:.2f}  peak rss {rss / arss:.2f}")
        print(f"  /api/status during the load: {summary(lat)}")
    finally:
        stop(nginx)


def listed_task(i, root):
    size = 1 << 20
    status = ("paused", "done", "failed")[i % 3]
    segs = [{"start": k * (size // 16), "end": (k + 1) * (size // 16) - 1,
             "done": size // 16 if status == "done" else (i * 37 + k) % (size // 16)} for k in range(16)]
    return {"id": "%012x" % (0xa00000000000 + i), "url": f"http://127.0.0.1:9/file-{i}.bin",
            "filename": f"file-{i}.bin", "dir": root, "total": size, "conns": 16, "segments": segs,
            "status": status, "probed": True, "rangeOk": True, "createdAt": 1700000000 + i}


def part_list(work, seconds):
    for n in (10000, 1000):
        app = App(work, tasks=[listed_task(i, work) for i in range(n)])
        rss = proc_status(app.proc.pid, "VmRSS") / 1024
        size = timed_get(app.port, "/api/status")[1]
        poll = Poller(app.port)
        time.sleep(seconds)
        status = poll.end()
        poll = Poller(app.port, "/")
        time.sleep(seconds)
        page = poll.end()
        peak = proc_peak_rss_mib(app.proc.pid)
        app.close()
        print(f"list of {n:,} tasks: listener up after {app.ready_ms:.0f} ms, rss {rss:.1f} MiB "
              f"(peak {peak:.1f} MiB), status answer {size:,} bytes")
        print(f"  /api/status at 10 polls/s: {summary(status)}")
        print(f"  GET / (the page, reference): {summary(page)}")


def part_add(work):
    app = App(work)
    try:
        links = "\n".join(f"http://127.0.0.1:9/f{i}.bin" for i in range(1000))
        t = time.monotonic()
        r = json.loads(call(app.port, "/api/add", {"urls": links, "conns": 4}))
        took = (time.monotonic() - t) * 1000
        with open(os.path.join(app.dir, "valtrune-state.json")) as f:
            saved = len(json.load(f)["tasks"] or [])
        print(f"add: /api/add with 1,000 links answered in {took:.0f} ms, added {r['added']}, "
              f"the state file holds {saved} when it answers")
    finally:
        app.close()


def part_cycles(work, cycles):
    files = [(f"c{i}.bin", 1 << 20) for i in range(8)]
    nginx, port, www = serve_files(work, files)
    try:
        urls = "\n".join(f"http://127.0.0.1:{port}/{name}" for name, _ in files)
        app = App(work, settings={"maxConcurrent": 8, "defaultConns": 8})
        pid = app.proc.pid
        print(f"cycles: {cycles} x (add 8 files of 1 MiB, download, clear): after cycle  rss MiB  threads  open files")
        for c in range(1, cycles + 1):
            call(app.port, "/api/add", {"urls": urls})
            while app.status()["counts"].get("done", 0) < 8:
                time.sleep(0.02)
            call(app.port, "/api/clearcompleted")
            for name in os.listdir(app.dl):
                os.remove(os.path.join(app.dl, name))
            if c == 1 or c % max(1, cycles // 10) == 0:
                time.sleep(0.2)  # the runs' threads end a moment after their task
                fds = len(os.listdir(f"/proc/{pid}/fd"))
                print(f"  {c:5d}  {proc_status(pid, 'VmRSS') / 1024:8.1f}  {proc_status(pid, 'Threads'):7d}  {fds:10d}",
                      flush=True)
        print(f"  peak rss {proc_peak_rss_mib(pid):.1f} MiB")
        app.close()
    finally:
        stop(nginx)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--part", default="all", choices=["many", "list", "add", "cycles", "all"])
    ap.add_argument("--size-mib", type=int, default=32, help="size of each of the 32 files (many)")
    ap.add_argument("--seconds", type=int, default=10, help="polling time per measurement (list)")
    ap.add_argument("--cycles", type=int, default=200)
    args = ap.parse_args()
    if args.part in ("many", "all") and shutil.which("aria2c") is None:
        sys.exit("aria2c is not installed (apt-get install aria2)")
    work = tempfile.mkdtemp(prefix="bdxload-")
    try:
        if args.part in ("many", "all"):
            part_many(work, args.size_mib)
        if args.part in ("list", "all"):
            part_list(work, args.seconds)
        if args.part in ("add", "all"):
            part_add(work)
        if args.part in ("cycles", "all"):
            part_cycles(work, args.cycles)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
