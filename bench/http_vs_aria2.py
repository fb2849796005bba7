#!/usr/bin/env python3
"""Brindlex against aria2c on one large file from a loopback nginx.

Both download the same file (served from the page cache) with 16 connections,
alternating, several runs each. Brindlex is timed from the /api/add request to
the task's "done"; aria2c as a whole process. Prints wall time, CPU seconds and
peak RSS of each run, the medians, and Brindlex's ratios to aria2c.

Run inside a private network namespace (bench/run.sh does that):
    bench/run.sh http [--size-mib 1024] [--runs 3] [--profile]

--profile samples one more Brindlex download with perf (Debian's linux-perf)
and prints where its CPU time goes: by library and by function.

--checksum gives both clients the file's SHA-256 to check (Brindlex through
/api/add, aria2c with --checksum), so the figures include hashing.
--cpus N runs everything (nginx, both clients) on the first N cores.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import App, api, proc_cpu, proc_peak_rss_mib, sha256_file, start_nginx, stop


def make_file(work, size_mib):
    """A file of random bytes served by a loopback nginx, already in the page
    cache so both clients read the same thing; (nginx, url, size)."""
    www = os.path.join(work, "www")
    os.makedirs(www)
    path = os.path.join(www, "big.bin")
    with open(path, "wb") as f:
        chunk = os.urandom(1 << 20)
        for i in range(size_mib):
            f.write(chunk[i % 997:] + chunk[: i % 997])
    proc, port = start_nginx(work, www)
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass
    return proc, f"http://127.0.0.1:{port}/big.bin", os.path.getsize(path)


CHECKSUM = None  # the file's SHA-256 when --checksum is given


def run_brindlex(url, work, size, perf_data=None):
    app = App(work)
    port, proc = app.port, app.proc
    perf = None
    try:
        if perf_data:
            perf = subprocess.Popen(["perf", "record", "-q", "-F", "1999", "-o", perf_data, "-p", str(proc.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        cpu0 = proc_cpu(proc.pid)
        t0 = time.monotonic()
        body = {"urls": url, "conns": 16}
        if CHECKSUM:
            body["checksum"] = "sha256:" + CHECKSUM
        api(port, "/api/add", body)
        while True:
            st = api(port, "/api/status")
            t = st["tasks"][0]
            if t["status"] == "done":
                break
            if t["status"] in ("failed", "retrying"):
                raise RuntimeError("brindlex failed: " + t.get("err", ""))
            time.sleep(0.02)
        wall = time.monotonic() - t0
        cpu = proc_cpu(proc.pid) - cpu0
        rss = proc_peak_rss_mib(proc.pid)
        if os.path.getsize(t["path"]) != size:
            raise RuntimeError("wrong size")
        if CHECKSUM and not t.get("check", "").startswith("SHA-256 与填写的校验值一致"):
            raise RuntimeError("not checked: " + t.get("check", ""))
        return wall, cpu, rss
    finally:
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        app.close()


def profile(url, work, size):
    """One more Brindlex download under perf; prints the biggest shares of its CPU time."""
    if shutil.which("perf") is None:
        sys.exit("perf is not installed (apt-get install linux-perf)")
    data = os.path.join(work, "perf.data")
    wall, cpu, _ = run_brindlex(url, work, size, perf_data=data)
    print(f"profiled run: wall {wall:.2f} s, cpu {cpu:.2f} s")
    for title, keys, limit in (("by library (the kernel's share is the system calls)", "dso", 1),
                               ("by function", "dso,symbol", 0.7)):
        r = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", keys,
                            "--percent-limit", str(limit)], capture_output=True, text=True)
        # perf pads each row with empty columns: keep the share and the names.
        rows = [" ".join(w for w in ln.split() if w != "-") for ln in r.stdout.splitlines()
                if ln.strip() and not ln.startswith("#")]
        print(f"-- cpu {title} --")
        print("\n".join("  " + row for row in rows[:25]))


def run_limited(url, work, limit_kib, seconds=12):
    """Brindlex under a speed limit: the bytes of each second, sampled once a second."""
    app = App(work, settings={"speedLimitKB": limit_kib})
    port = app.port
    try:
        api(port, "/api/add", {"urls": url, "conns": 16})
        rates = []
        last_t, last = time.monotonic(), 0
        for i in range(seconds):
            time.sleep(max(0, last_t + 1 - time.monotonic()))
            done = api(port, "/api/status")["tasks"][0]["downloaded"]
            now = time.monotonic()
            rates.append((done - last) / (now - last_t))
            last_t, last = now, done
        print("bytes per second (KiB):", [round(r / 1024) for r in rates])
        # The first second drains an empty bucket; judge the steady state after it.
        steady = rates[1:]
        rate = limit_kib * 1024
        avg = sum(steady) / len(steady)
        print(f"limit {limit_kib} KiB/s: average {avg / 1024:.1f} KiB/s ({(avg / rate - 1) * 100:+.1f} %), "
              f"slowest second {min(steady) / 1024:.1f} KiB/s, fastest {max(steady) / 1024:.1f} KiB/s")
    finally:
        app.close()


def run_aria2(url, work, size):
    out = tempfile.mkdtemp(dir=work)
    t0 = time.monotonic()
    check = ["--checksum=sha-256=" + CHECKSUM] if CHECKSUM else []
    r = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "aria2c", "-x16", "-s16", "-k1M", "-q",
                        "--console-log-level=error", "--summary-interval=0", *check, "-d", out, "-o", "big.bin", url],
                       stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - t0
    if r.returncode != 0:
        raise RuntimeError("aria2c failed: " + r.stderr)
    user, sys_, rss_kib = r.stderr.strip().splitlines()[-1].split()
    if os.path.getsize(os.path.join(out, "big.bin")) != size:
        raise RuntimeError("wrong size")
    shutil.rmtree(out, ignore_errors=True)
    return wall, float(user) + float(sys_), int(rss_kib) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--profile", action="store_true",
                    help="afterwards, profile one more Brindlex download with perf and print where the CPU goes")
    ap.add_argument("--limit-kib", type=int, default=0,
                    help="instead of the race, check how steadily Brindlex holds this speed limit")
    ap.add_argument("--checksum", action="store_true", help="both clients check the file's SHA-256")
    ap.add_argument("--cpus", type=int, default=0, help="run everything on the first N cores")
    args = ap.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, set(range(args.cpus)))
    if shutil.which("aria2c") is None:
        sys.exit("aria2c is not installed (apt-get install aria2)")
    work = tempfile.mkdtemp(prefix="bdxbench-")
    nginx = None
    try:
        nginx, url, size = make_file(work, args.size_mib)
        if args.checksum:
            global CHECKSUM
            CHECKSUM = sha256_file(os.path.join(work, "www", "big.bin"))
        gib = size / (1 << 30)
        print(f"{args.size_mib} MiB, {len(os.sched_getaffinity(0))} cores"
              f"{', both clients check its SHA-256' if args.checksum else ''}", flush=True)
        if args.limit_kib:
            run_limited(url, work, args.limit_kib)
            return
        res = {"brindlex": [], "aria2c": []}
        for i in range(args.runs):
            for name, fn in (("brindlex", run_brindlex), ("aria2c", run_aria2)):
                wall, cpu, rss = fn(url, work, size)
                res[name].append((wall, cpu, rss))
                print(f"run {i + 1} {name:9s} wall {wall:6.2f} s  {size / wall / (1 << 20):7.1f} MiB/s  "
                      f"cpu {cpu / gib:5.2f} s/GiB  peak rss {rss:6.1f} MiB", flush=True)
        med = {k: [statistics.median(x[j] for x in v) for j in range(3)] for k, v in res.items()}
        b, a = med["brindlex"], med["aria2c"]
        print(f"median brindlex: wall {b[0]:.2f} s, cpu {b[1] / gib:.2f} s/GiB, peak rss {b[2]:.1f} MiB")
        print(f"median aria2c:   wall {a[0]:.2f} s, cpu {a[1] / gib:.2f} s/GiB, peak rss {a[2]:.1f} MiB")
        print(f"ratio brindlex/aria2c: wall {b[0] / a[0]:.2f}  cpu {b[1] / a[1]:.2f}  rss {b[2] / a[2]:.2f}")
        goals = (("cpu per GiB <= 0.7x aria2c", b[1] / a[1] <= 0.7),
                 ("peak RSS <= 24 MiB", b[2] <= 24),
                 ("wall <= 0.3x aria2c", b[0] / a[0] <= 0.3))
        print("goals: " + ", ".join(f"{g} ({'met' if ok else 'missed'})" for g, ok in goals))
        if args.profile:
            profile(url, work, size)
    finally:
        if nginx:
            stop(nginx)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
