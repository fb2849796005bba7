#!/usr/bin/env python3
"""Brindlex against aria2c when connections differ in speed.

A loopback HTTP server (ranges, keep-alive) serves one file of random bytes.
The speed belongs to the TCP connection, never to the bytes:

  slow    the connection that first asks for a range starting in the file's
          middle crawls at --slow-kbps (50 KB/s); every other connection,
          later ones for the same bytes included, goes at full speed.
          Goal: Brindlex under 3 s for 256 MiB, where aria2c -x16 waits for
          its slow connection.
  spread  the n-th connection of the run gets speed n mod 16 of 16 speeds
          drawn once (seeded) between 100 KB/s and 10 MB/s, a CDN-like
          spread. The ideal time is the file's size over the sum of the 16
          speeds. Goal: Brindlex within 1.2x of the ideal; aria2c beside it.

Both clients use 16 connections; Brindlex is timed from /api/add to "done",
aria2c as a whole process (cut off after --limit seconds). Every file is
checked by SHA-256.

    bench/run.sh slowpath [--mode slow|spread|both] [--size-mib 256] [--runs 1]
"""
import argparse
import hashlib
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import App, api, sha256_file


class PathServer:
    """HTTP/1.1 with ranges; each accepted connection gets a rate (bytes/s, 0 for
    full speed) from `rate_for(conn_number, first_range_start)`."""

    def __init__(self, path, rate_for):
        self.path, self.rate_for = path, rate_for
        self.size = os.path.getsize(path)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.conns = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def url(self):
        return f"http://127.0.0.1:{self.port}/big.bin"

    def reset(self):
        with self.lock:
            self.conns = 0
        self.reset_hook()

    def reset_hook(self):
        pass

    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                n = self.conns
                self.conns += 1
            threading.Thread(target=self.serve, args=(c, n), daemon=True).start()

    def serve(self, c, n):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = open(self.path, "rb")
        rate = None
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    d = c.recv(65536)
                    if not d:
                        return
                    buf += d
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                rng = None
                for line in lines[1:]:
                    k, _, v = line.partition(":")
                    if k.strip().lower() == "range":
                        a, _, b = v.strip()[6:].partition("-")
                        rng = (int(a), int(b) if b else self.size - 1)
                start, end = rng if rng else (0, self.size - 1)
                end = min(end, self.size - 1)
                if rate is None:
                    rate = self.rate_for(n, start)
                if lines[0].startswith("HEAD"):
                    continue
                length = end - start + 1
                if rng:
                    hdr = (f"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {start}-{end}/{self.size}\r\n"
                           f"Content-Length: {length}\r\n\r\n")
                else:
                    hdr = f"HTTP/1.1 200 OK\r\nContent-Length: {length}\r\nAccept-Ranges: bytes\r\n\r\n"
                c.sendall(hdr.encode())
                self.send_body(c, f, start, length, rate)
        except OSError:
            return
        finally:
            f.close()
            c.close()

    @staticmethod
    def send_body(c, f, start, length, rate):
        off, left = start, length
        if not rate:
            while left > 0:
                sent = os.sendfile(c.fileno(), f.fileno(), off, min(left, 1 << 22))
                if sent <= 0:
                    raise OSError("peer gone")
                off += sent
                left -= sent
            return
        # Paced: never ahead of rate x elapsed, in pieces of about 20 ms.
        piece = max(1024, rate // 50)
        t0 = time.monotonic()
        done = 0
        while left > 0:
            ahead = done / rate - (time.monotonic() - t0)
            if ahead > 0:
                time.sleep(ahead)
            n = min(piece, left)
            sent = os.sendfile(c.fileno(), f.fileno(), off, n)
            if sent <= 0:
                raise OSError("peer gone")
            off += sent
            left -= sent
            done += sent


def make_file(work, size_mib):
    path = os.path.join(work, "big.bin")
    h = hashlib.sha256()
    with open(path, "wb") as f:
        chunk = os.urandom(1 << 20)
        for i in range(size_mib):
            b = chunk[i % 997:] + chunk[: i % 997]
            h.update(b)
            f.write(b)
    return path, h.hexdigest()


def run_brindlex(work, url, digest, limit):
    app = App(work)
    try:
        t0 = time.monotonic()
        api(app.port, "/api/add", {"urls": url, "conns": 16})
        while True:
            t = api(app.port, "/api/status")["tasks"][0]
            if t["status"] == "done":
                break
            if t["status"] in ("failed", "retrying"):
                raise RuntimeError("brindlex failed: " + t.get("err", ""))
            if time.monotonic() - t0 > limit:
                return None
            time.sleep(0.02)
        wall = time.monotonic() - t0
        if sha256_file(t["path"]) != digest:
            raise RuntimeError("brindlex: wrong bytes")
        segs = len(app.state()["tasks"][0]["segments"] or [])
        return wall, segs
    finally:
        app.close()


def run_aria2(work, url, digest, limit):
    out = tempfile.mkdtemp(dir=work)
    t0 = time.monotonic()
    p = subprocess.Popen(["aria2c", "-x16", "-s16", "-k1M", "-q", "--console-log-level=error",
                          "--summary-interval=0", "-d", out, "-o", "big.bin", url])
    try:
        p.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        shutil.rmtree(out, ignore_errors=True)
        return None
    wall = time.monotonic() - t0
    try:
        if p.returncode != 0 or sha256_file(os.path.join(out, "big.bin")) != digest:
            raise RuntimeError("aria2c failed or wrong bytes")
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return wall


def fmt(t, limit):
    return f"{t:7.2f} s" if t is not None else f"> {limit:.0f} s (cut off)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=("slow", "spread", "both"), default="both")
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--slow-kbps", type=int, default=50)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--limit", type=float, default=120, help="seconds after which a client is cut off")
    args = ap.parse_args()
    if shutil.which("aria2c") is None:
        sys.exit("aria2c is not installed (apt-get install aria2)")
    work = tempfile.mkdtemp(prefix="bdxslow-")
    try:
        path, digest = make_file(work, args.size_mib)
        size = os.path.getsize(path)
        modes = ("slow", "spread") if args.mode == "both" else (args.mode,)
        for mode in modes:
            if mode == "slow":
                middle = size // 2
                taken = {"slow": False}
                lock = threading.Lock()

                def rate_for(n, start, middle=middle, taken=taken, lock=lock):
                    with lock:
                        if start == middle and not taken["slow"]:
                            taken["slow"] = True
                            return args.slow_kbps * 1000
                    return 0

                srv = PathServer(path, rate_for)
                srv.reset_hook = lambda taken=taken: taken.update(slow=False)
                print(f"slow path: {args.size_mib} MiB, the first connection for byte {middle} at "
                      f"{args.slow_kbps} KB/s, all others at full speed")
                ideal = None
            else:
                rnd = random.Random(args.seed)
                speeds = [int(rnd.uniform(100e3, 10e6)) for _ in range(16)]
                srv = PathServer(path, lambda n, start, speeds=speeds: speeds[n % 16])
                ideal = size / sum(speeds)
                print(f"speed spread: {args.size_mib} MiB, 16 connection speeds from "
                      f"{min(speeds) / 1e3:.0f} KB/s to {max(speeds) / 1e6:.1f} MB/s, sum "
                      f"{sum(speeds) / 1e6:.1f} MB/s, ideal {ideal:.2f} s")
            res = {"brindlex": [], "aria2c": []}
            for i in range(args.runs):
                srv.reset()
                b = run_brindlex(work, srv.url(), digest, args.limit)
                srv.reset()
                a = run_aria2(work, srv.url(), digest, args.limit)
                bw = b[0] if b else None
                res["brindlex"].append(bw if bw is not None else float("inf"))
                res["aria2c"].append(a if a is not None else float("inf"))
                extra = f" ({b[1]} segments at the end)" if b else ""
                print(f"run {i + 1}: brindlex {fmt(bw, args.limit)}{extra}   aria2c -x16 {fmt(a, args.limit)}",
                      flush=True)
            bm, am = statistics.median(res["brindlex"]), statistics.median(res["aria2c"])
            line = f"{mode}: median brindlex {bm:.2f} s, aria2c {am:.2f} s, ratio {bm / am:.2f}"
            if ideal:
                line += f"; brindlex/ideal {bm / ideal:.2f} (goal <= 1.2), aria2c/ideal {am / ideal:.2f}"
            else:
                line += f"; goal: brindlex < 3 s ({'met' if bm < 3 else 'missed'})"
            print(line, flush=True)
            srv.sock.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
