#!/usr/bin/env python3
"""From SIGTERM to exit with 32 tasks downloading, against a release build.

Each round starts the program in a folder of its own, adds 32 links to one
file on a loopback nginx (16 connections each, 32 allowed at once) and, once
all 32 are downloading and have data, sends SIGTERM and times the process's
exit. The transfers are kept running in one of two ways, alternating:

- server: nginx sends every connection at most 64 KiB/s, so the program's
  threads wait for the network;
- limit:  nginx is unthrottled and the program's own speed limit (32 MiB/s)
  holds the threads back.

After the exit it checks what a user relies on: exit status 0; the state
file counts at least the bytes the page showed just before the signal, and
those bytes are in the partial files and equal the source; a restart shows every task "paused" with its bytes
kept; after "start all" each continues from where it was. The restarted
program is stopped the same way, which gives a second figure (tasks that
resumed rather than started). The start-up log's "shutting down" and
"stopped" lines split each figure into the wait for the signal, the stop of
the server and the engine, and the exit after it.

aria2c with the same 32 downloads (-j32 -x16 -s16, same throttle) is stopped
by SIGTERM in the same rounds as a reference. The goal: under 1 s.

Run inside a private network namespace (bench/run.sh does that):
    bench/run.sh shutdown [--rounds 3] [--tasks 32]
"""
import argparse
import datetime
import glob
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import App, api, start_nginx, stop

SIZE = 64 << 20        # big enough that no task finishes before the signal
SERVER_RATE_KIB = 64   # per connection, in "server" mode
LIMIT_KIB = 32 << 10   # the program's own limit, in "limit" mode


def wait_for(what, check, limit=60, every=0.1):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = check()
        if v:
            return v
        time.sleep(every)
    raise RuntimeError("timed out waiting for " + what)


class PagePoller:
    """What the open page does: /api/status once a second on one kept-alive
    connection, which the server has to close when it stops."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.done = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.done.is_set():
            try:
                self.conn.request("POST", "/api/status", body=b"{}", headers={"Content-Type": "application/json"})
                self.conn.getresponse().read()
            except OSError:
                return
            except http.client.HTTPException:
                return
            self.done.wait(1)

    def end(self):
        self.done.set()
        self.conn.close()


def log_times(app_dir, since):
    """Wall-clock times of the last "shutting down" and "stopped" lines of the
    start-up log written after `since`."""
    out = {}
    with open(os.path.join(app_dir, "brindlex-startup.log"), encoding="utf-8") as f:
        for line in f:
            stamp, _, msg = line[:23], line[23:24], line[24:].strip()
            if msg not in ("shutting down", "stopped"):
                continue
            t = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").timestamp()
            if t >= since - 0.002:
                out[msg] = t
    return out


def terminate_and_time(app):
    """SIGTERM to exit: (seconds, exit status, breakdown in ms)."""
    wall = time.time()
    t0 = time.monotonic()
    app.proc.send_signal(signal.SIGTERM)
    rc = app.proc.wait()
    secs = time.monotonic() - t0
    end_wall = wall + secs
    lt = log_times(app.dir, wall)
    parts = {}
    # The log's stamps are whole milliseconds, cut rather than rounded: a part
    # may come out a millisecond below zero.
    if "shutting down" in lt and "stopped" in lt:
        parts = {"signal": (lt["shutting down"] - wall) * 1000, "stop": (lt["stopped"] - lt["shutting down"]) * 1000,
                 "exit": (end_wall - lt["stopped"]) * 1000}
    return secs, rc, parts


def recorded(state):
    """Bytes the state file counts per task id, and the tasks."""
    tasks = state.get("tasks") or []
    return {t["id"]: sum(s["done"] for s in t.get("segments") or []) for t in tasks}, tasks


def written(app):
    """The bytes each task has written, as the page shows them now."""
    return {t["id"]: t["downloaded"] for t in app.status()["tasks"]}


def check_state(app, source, n, shown):
    """The state file counts at least the bytes `shown` before the signal
    (the last save wrote them, not only the autosave before it), and every
    counted byte is in the task's partial file and equals the source; returns
    the counts by id."""
    counts, tasks = recorded(app.state())
    if len(tasks) != n:
        raise RuntimeError(f"state file has {len(tasks)} tasks, expected {n}")
    behind = [i for i in shown if counts.get(i, 0) < shown[i]]
    if behind:
        raise RuntimeError(f"{len(behind)} tasks: the state file counts fewer bytes than were written before the signal")
    with open(source, "rb") as src:
        for t in tasks:
            if counts[t["id"]] <= 0:
                raise RuntimeError(f"task {t['id']} has no progress in the state file")
            part = os.path.join(t["dir"], t["filename"] + ".vtpart")
            with open(part, "rb") as f:
                for s in t["segments"]:
                    if not s["done"]:
                        continue
                    f.seek(s["start"])
                    src.seek(s["start"])
                    if f.read(s["done"]) != src.read(s["done"]):
                        raise RuntimeError(f"{part}: bytes {s['start']}+{s['done']} differ from the source")
    return counts


def all_running(app, n, floor=None):
    """All n tasks downloading with data (above `floor`, bytes by id, if
    given; a task seen below its floor started again instead of resuming)."""
    st = app.status()
    ts = st["tasks"]
    bad = [t for t in ts if t["status"] in ("failed", "retrying")]
    if bad:
        raise RuntimeError("a task failed: " + bad[0].get("err", ""))
    lost = [t for t in ts if floor and t["downloaded"] < floor[t["id"]]]
    if lost:
        raise RuntimeError(f"{len(lost)} tasks started again from fewer bytes than they had kept")
    if len(ts) != n or any(t["status"] != "downloading" for t in ts):
        return False
    return all(t["downloaded"] > (floor[t["id"]] if floor else 0) for t in ts)


def brindlex_round(work, url, source, n, mode):
    settings = {"maxConcurrent": n, "defaultConns": 16}
    if mode == "limit":
        settings["speedLimitKB"] = LIMIT_KIB
    app = App(work, settings=settings)
    try:
        page = PagePoller(app.port)
        api(app.port, "/api/add", {"urls": "\n".join(f"{url}?n={i}" for i in range(n)), "conns": 16})
        wait_for("all tasks downloading", lambda: all_running(app, n))
        time.sleep(1)  # a second of transfer, so a sampler tick and an autosave have passed
        shown = written(app)
        first = terminate_and_time(app)
        page.end()
        if first[1] != 0:
            raise RuntimeError(f"exit status {first[1]}")
        kept = check_state(app, source, n, shown)

        # A restart: everything paused, every byte still counted.
        app.launch()
        st = app.status()
        wrong = [t for t in st["tasks"] if t["status"] != "paused" or t["downloaded"] != kept[t["id"]]]
        if len(st["tasks"]) != n or wrong:
            raise RuntimeError(f"after restart: {len(wrong)} tasks not paused with their bytes kept")
        # Each continues from its bytes, not from zero.
        api(app.port, "/api/startall")
        wait_for("all tasks resumed", lambda: all_running(app, n, floor=kept))
        page = PagePoller(app.port)
        time.sleep(1)
        shown = written(app)
        second = terminate_and_time(app)
        page.end()
        if second[1] != 0:
            raise RuntimeError(f"exit status {second[1]} after resume")
        check_state(app, source, n, shown)
        return first, second, sum(kept.values())
    finally:
        app.close()


def aria2_round(work, url, n, mode):
    out = tempfile.mkdtemp(dir=work, prefix="aria2-")
    cmd = ["aria2c", f"-j{n}", "-x16", "-s16", "-k1M", "-q", "--console-log-level=error", "--summary-interval=0",
           "-d", out, "-Z"] + [f"{url}?n={i}" for i in range(n)]
    if mode == "limit":
        cmd.insert(1, f"--max-overall-download-limit={LIMIT_KIB}K")
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("aria2c downloading", lambda: len(glob.glob(os.path.join(out, "*.aria2"))) >= n)
        time.sleep(1)
        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        return time.monotonic() - t0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(out, ignore_errors=True)


def fmt(parts):
    if not parts:
        return "(no log lines)"
    return "signal %.0f + stop %.0f + exit %.0f ms" % tuple(max(0.0, parts[k]) for k in ("signal", "stop", "exit"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3, help="rounds per mode")
    ap.add_argument("--tasks", type=int, default=32)
    ap.add_argument("--mode", choices=["server", "limit", "both"], default="both")
    args = ap.parse_args()
    have_aria2 = shutil.which("aria2c") is not None
    if not have_aria2:
        print("aria2c is not installed: no reference figures (apt-get install aria2)")
    modes = ["server", "limit"] if args.mode == "both" else [args.mode]
    work = tempfile.mkdtemp(prefix="bdxbench-")
    nginxes = {}
    res = {m: {"first": [], "resumed": [], "aria2c": []} for m in modes}
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        source = os.path.join(www, "big.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(SIZE))
        for m in modes:
            extra = f"limit_rate {SERVER_RATE_KIB}k;" if m == "server" else ""
            conf = os.path.join(work, "nginx-" + m)
            os.makedirs(conf)
            nginxes[m] = start_nginx(conf, www, worker_connections=4096, server_extra=extra)
        for r in range(args.rounds):
            for m in modes:
                url = f"http://127.0.0.1:{nginxes[m][1]}/big.bin"
                first, second, kept = brindlex_round(work, url, source, args.tasks, m)
                res[m]["first"].append(first[0])
                res[m]["resumed"].append(second[0])
                line = (f"round {r + 1} {m:6s} brindlex {first[0] * 1000:5.0f} ms ({fmt(first[2])}), "
                        f"after resume {second[0] * 1000:5.0f} ms ({fmt(second[2])}); "
                        f"{kept / (1 << 20):.1f} MiB kept")
                if have_aria2:
                    a = aria2_round(work, url, args.tasks, m)
                    res[m]["aria2c"].append(a)
                    line += f"; aria2c {a * 1000:5.0f} ms"
                print(line, flush=True)
        worst = 0.0
        for m in modes:
            b = res[m]["first"] + res[m]["resumed"]
            worst = max(worst, max(b))
            line = f"{m:6s}: brindlex median {statistics.median(b) * 1000:.0f} ms, max {max(b) * 1000:.0f} ms"
            if res[m]["aria2c"]:
                line += f"; aria2c median {statistics.median(res[m]['aria2c']) * 1000:.0f} ms"
            print(line)
        print(f"goal under 1 s: {'met' if worst < 1 else 'NOT met'} (slowest {worst * 1000:.0f} ms)")
    finally:
        for proc, _ in nginxes.values():
            stop(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
