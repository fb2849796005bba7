#!/usr/bin/env python3
"""The control API under load, against a release build:

- start-up with a state file of 10,000 tasks: time from exec to "listener up";
- /api/add with 1,000 links in one request: time until it answers, and the
  state file holds all of them when it does.

Run through bench/run.sh api (a private network namespace, loopback only).
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "brindlex")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def post_raw(port, path, body=None, timeout=60):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body or {}).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.read()


def post(port, path, body=None, timeout=60):
    return json.loads(post_raw(port, path, body, timeout))


def task(i, status):
    size = 1 << 20
    segs = [{"start": k * (size // 16), "end": (k + 1) * (size // 16) - 1, "done": (i * 37 + k) % (size // 16)}
            for k in range(16)]
    return {"id": "%012x" % (0xa00000000000 + i), "url": f"http://127.0.0.1:9/file-{i}.bin",
            "filename": f"file-{i}.bin", "dir": "/tmp", "total": size, "conns": 16, "segments": segs,
            "status": status, "probed": True, "rangeOk": True, "createdAt": 1700000000 + i}


class App:
    def __init__(self, ntasks):
        self.dir = tempfile.mkdtemp(prefix="bdxapi-")
        shutil.copy(BINARY, os.path.join(self.dir, "brindlex"))
        statuses = ["paused", "done", "failed"]
        state = {"settings": {"downloadDir": os.path.join(self.dir, "dl"), "btDHT": False},
                 "tasks": [task(i, statuses[i % 3]) for i in range(ntasks)] or None}
        with open(os.path.join(self.dir, "valtrune-state.json"), "w") as f:
            json.dump(state, f)
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir)
        for name in ("xdg-open", "xdg-mime"):
            p = os.path.join(bindir, name)
            with open(p, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(p, 0o755)
        self.port = free_port()
        env = dict(os.environ, HOME=self.dir, PATH=bindir + ":" + os.environ["PATH"])
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen([os.path.join(self.dir, "brindlex"), "-port", str(self.port)], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        # The banner is printed right after the listener is up.
        self.proc.stdout.readline()
        self.ready = time.monotonic() - self.t0

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    app = App(10000)
    print(f"start-up with 10,000 tasks: listener up after {app.ready * 1000:.0f} ms")
    app.close()

    app = App(0)
    links = "\n".join(f"http://127.0.0.1:9/f{i}.bin" for i in range(1000))
    t = time.monotonic()
    r = post(app.port, "/api/add", {"urls": links, "conns": 4})
    took = (time.monotonic() - t) * 1000
    with open(os.path.join(app.dir, "valtrune-state.json")) as f:
        saved = len(json.load(f)["tasks"] or [])
    print(f"/api/add with 1,000 links: answered in {took:.0f} ms, added {r['added']}, state file holds {saved}")
    app.close()


if __name__ == "__main__":
    main()
