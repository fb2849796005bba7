"""What the benchmarks share: ports, process figures from /proc, the API, a
loopback nginx, and the release binary in a folder of its own."""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Another release build (say, a worktree's own) through BRINDLEX_BENCH_BINARY.
BINARY = os.environ.get("BRINDLEX_BENCH_BINARY") or os.path.join(ROOT, "build", "brindlex")
CLK = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc=None, limit=20):
    end = time.time() + limit
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            if proc is not None and proc.poll() is not None:
                raise RuntimeError("process ended early")
            time.sleep(0.02)
    raise RuntimeError("port %d never opened" % port)


def proc_cpu(pid):
    """User plus system CPU seconds the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def proc_status(pid, key):
    """A number (in kB for sizes) from /proc/<pid>/status, e.g. VmRSS or Threads."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def proc_peak_rss_mib(pid):
    return proc_status(pid, "VmHWM") / 1024



def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 22)
            if not b:
                return h.hexdigest()
            h.update(b)


def call(port, path, body=None, timeout=60):
    """POST a JSON body to the API; the raw answer."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body or {}).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.read()


def api(port, path, body=None, timeout=60):
    return json.loads(call(port, path, body, timeout))


def start_nginx(work, www, worker_connections=1024, server_extra=""):
    """nginx serving the folder `www` on a free loopback port; (process, port).
    `server_extra` goes into the server block (e.g. "limit_rate 64k;")."""
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""user root; worker_processes 2; daemon off; master_process on; error_log {work}/nginx.err; pid {work}/nginx.pid;
events {{ worker_connections {worker_connections}; }}
http {{ access_log off; sendfile on; tcp_nopush on; keepalive_requests 10000;
  client_body_temp_path {work}/t1; proxy_temp_path {work}/t2; fastcgi_temp_path {work}/t3;
  uwsgi_temp_path {work}/t4; scgi_temp_path {work}/t5;
  server {{ listen 127.0.0.1:{port}; root {www}; {server_extra} }} }}
""")
    proc = subprocess.Popen(["nginx", "-p", work, "-c", conf, "-e", work + "/nginx.err"])
    wait_port(port, proc)
    return proc, port


def stop(proc):
    proc.terminate()
    proc.wait()


class App:
    """The release binary in a folder of its own (so it runs portable, with its
    state there), with desktop commands that do nothing. `ready_ms` is the time
    from exec to the banner, which follows the listener."""

    def __init__(self, work, tasks=None, settings=None, binary=BINARY, env=None):
        self.dir = tempfile.mkdtemp(dir=work, prefix="app-")
        self.dl = os.path.join(self.dir, "dl")
        os.makedirs(self.dl)
        shutil.copy(binary, os.path.join(self.dir, "brindlex"))
        s = {"downloadDir": self.dl, "btDHT": False}
        s.update(settings or {})
        with open(os.path.join(self.dir, "valtrune-state.json"), "w") as f:
            json.dump({"settings": s, "tasks": tasks}, f)
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir)
        for name in ("xdg-open", "xdg-mime", "update-desktop-database"):
            p = os.path.join(bindir, name)
            with open(p, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(p, 0o755)
        self.env = dict(os.environ, **(env or {}), HOME=self.dir, PATH=bindir + ":" + os.environ["PATH"])
        self.launch()

    def launch(self):
        """Starts the program in its folder on a fresh port (again, after it ended)."""
        self.port = free_port()
        t0 = time.monotonic()
        self.proc = subprocess.Popen([os.path.join(self.dir, "brindlex"), "-port", str(self.port)], env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if not self.proc.stdout.readline():
            raise RuntimeError("brindlex ended before it was up")
        self.ready_ms = (time.monotonic() - t0) * 1000

    def status(self):
        return api(self.port, "/api/status")

    def state(self):
        """The state file as the program last wrote it."""
        with open(os.path.join(self.dir, "valtrune-state.json")) as f:
            return json.load(f)

    def close(self):
        if self.proc.poll() is None:
            stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)
