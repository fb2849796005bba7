#!/usr/bin/python3
"""BitTorrent download benchmark on 127.0.0.1: one torrent (1 GiB by default)
served by a libtorrent seeder through a minimal HTTP tracker, fetched in turn
by Brindlex, aria2c and (when installed) qbittorrent-nox. Prints wall time,
CPU time and peak RSS of each, and Brindlex's ratio to each peer.

Run it through bench/bt_vs_peers.sh, which builds a release binary and runs
this inside a private network namespace (nothing leaves loopback)."""

import argparse
import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import libtorrent as lt


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Tracker:
    """Answers announces with every other peer of the torrent, compact form."""

    def __init__(self):
        peers = {}
        lock = threading.Lock()

        class H(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                q = urllib.parse.urlparse(self.path)
                params = urllib.parse.parse_qs(q.query, encoding="latin-1")
                ih = params.get("info_hash", [""])[0].encode("latin-1")
                port = int(params.get("port", ["0"])[0])
                event = params.get("event", [""])[0]
                with lock:
                    s = peers.setdefault(ih, set())
                    if event == "stopped":
                        s.discard(port)
                    else:
                        s.add(port)
                    compact = b"".join(bytes([127, 0, 0, 1]) + p.to_bytes(2, "big") for p in s if p != port)
                body = b"d8:intervali1800e5:peers" + str(len(compact)).encode() + b":" + compact + b"e"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = "http://127.0.0.1:%d/announce" % self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()


def make_content(folder, name, size):
    path = os.path.join(folder, name)
    chunk = hashlib.sha256(b"brindlex-bench").digest() * (1 << 15)  # 1 MiB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(chunk[: min(left, len(chunk))])
            left -= len(chunk)
    return path


def make_torrent(folder, name, tracker):
    fs = lt.file_storage()
    lt.add_files(fs, os.path.join(folder, name))
    ct = lt.create_torrent(fs, 4 * 1024 * 1024, flags=lt.create_torrent.v1_only)
    ct.add_tracker(tracker)
    lt.set_piece_hashes(ct, folder)
    return lt.bencode(ct.generate())


def start_seeder(folder, torrent_bytes):
    ses = lt.session({
        "listen_interfaces": "127.0.0.1:%d" % free_port(),
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
        "allow_multiple_connections_per_ip": True,
    })
    p = lt.add_torrent_params()
    p.ti = lt.torrent_info(lt.bdecode(torrent_bytes))
    p.save_path = folder
    p.flags = (p.flags | lt.torrent_flags.seed_mode) & ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
    h = ses.add_torrent(p)
    return ses, h


def proc_usage(pid):
    """CPU seconds (user + system) and peak RSS in KiB of a live process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / tick
    hwm = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return cpu, hwm


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 22)
            if not b:
                return h.hexdigest()
            h.update(b)


def run_brindlex(binary, torrent_bytes, work):
    app = os.path.join(work, "app")
    dl = os.path.join(work, "dl")
    os.makedirs(app)
    os.makedirs(dl)
    shutil.copy(binary, os.path.join(app, "brindlex"))
    port = free_port()
    with open(os.path.join(app, "valtrune-state.json"), "w") as f:
        json.dump({"settings": {"downloadDir": dl, "btDHT": False, "btPort": free_port()}, "tasks": None}, f)
    env = dict(os.environ, HOME=work, PATH="%s:%s" % (work, os.environ["PATH"]))
    with open(os.path.join(work, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(work, "xdg-open"), 0o755)
    proc = subprocess.Popen([os.path.join(app, "brindlex"), "-port", str(port)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = "http://127.0.0.1:%d" % port

    def call(path, body=None):
        req = urllib.request.Request(base + path, data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    for _ in range(200):
        try:
            call("/api/status")
            break
        except Exception:
            time.sleep(0.05)
    t0 = time.monotonic()
    call("/api/addtorrent", {"data": base64.b64encode(torrent_bytes).decode()})
    while True:
        tasks = call("/api/status")["tasks"]
        if tasks and tasks[0]["status"] == "done":
            break
        if tasks and tasks[0]["status"] == "failed":
            raise SystemExit("brindlex failed: %s" % tasks[0].get("err"))
        time.sleep(0.05)
    wall = time.monotonic() - t0
    cpu, rss = proc_usage(proc.pid)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    return wall, cpu, rss, dl


def run_timed(argv, env=None):
    """Runs argv under /usr/bin/time; wall, CPU seconds and peak RSS (KiB)."""
    fmt = "%e %U %S %M"
    out = subprocess.run(["/usr/bin/time", "-f", fmt, "-o", "/dev/stderr"] + argv, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    last = out.stderr.strip().splitlines()[-1].split()
    if out.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (argv[0], out.returncode, out.stderr[-2000:]))
    return float(last[0]), float(last[1]) + float(last[2]), int(last[3])


def run_aria2(torrent_path, work):
    dl = os.path.join(work, "dl")
    os.makedirs(dl)
    wall, cpu, rss = run_timed(["aria2c", "--dir", dl, "--seed-time=0", "--enable-dht=false", "--enable-dht6=false",
                                "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
                                "--file-allocation=none", "--console-log-level=warn", "--summary-interval=0",
                                torrent_path])
    return wall, cpu, rss, dl


def run_qbittorrent(torrent_path, work):
    """qbittorrent-nox adds the torrent given on its command line; its Web API
    tells when it is complete."""
    dl = os.path.join(work, "dl")
    prof = os.path.join(work, "profile")
    conf = os.path.join(prof, "qBittorrent", "config")
    os.makedirs(dl)
    os.makedirs(conf)
    port = free_port()
    with open(os.path.join(conf, "qBittorrent.conf"), "w") as f:
        f.write("[LegalNotice]\nAccepted=true\n\n"
                "[BitTorrent]\nSession\\DHTEnabled=false\nSession\\LSDEnabled=false\nSession\\PeXEnabled=false\n"
                "Session\\Port=%d\nSession\\DefaultSavePath=%s\nSession\\AddTorrentPaused=false\n\n"
                "[Preferences]\nWebUI\\LocalHostAuth=false\nWebUI\\Port=%d\nConnection\\UPnP=false\n"
                % (free_port(), dl, port))
    t0 = time.monotonic()
    proc = subprocess.Popen(["qbittorrent-nox", "--profile=" + prof, "--webui-port=%d" % port,
                             "--save-path=" + dl, "--skip-dialog=true", torrent_path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = "http://127.0.0.1:%d/api/v2/torrents/info" % port
    while True:
        if proc.poll() is not None:
            raise SystemExit("qbittorrent-nox ended early")
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                info = json.loads(r.read())
            if info and info[0]["progress"] >= 1.0:
                break
        except Exception:
            pass
        time.sleep(0.05)
    wall = time.monotonic() - t0
    cpu, rss = proc_usage(proc.pid)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    return wall, cpu, rss, dl


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--brindlex", required=True)
    ap.add_argument("--size-mib", type=int, default=1024)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="bdx-bt-bench-")
    try:
        tr = Tracker()
        src = os.path.join(root, "src")
        os.makedirs(src)
        name = "bench.bin"
        make_content(src, name, args.size_mib << 20)
        want = sha256_file(os.path.join(src, name))
        tbytes = make_torrent(src, name, tr.url)
        tpath = os.path.join(root, "bench.torrent")
        with open(tpath, "wb") as f:
            f.write(tbytes)
        ses, h = start_seeder(src, tbytes)
        time.sleep(0.5)  # the seeder's first announce

        runners = [("brindlex", lambda w: run_brindlex(args.brindlex, tbytes, w)),
                   ("aria2c", lambda w: run_aria2(tpath, w))]
        if shutil.which("qbittorrent-nox"):
            runners.append(("qbittorrent-nox", lambda w: run_qbittorrent(tpath, w)))
        results = {}
        for label, run in runners:
            work = os.path.join(root, label)
            os.makedirs(work)
            subprocess.run(["sync"])
            wall, cpu, rss, dl = run(work)
            got = sha256_file(os.path.join(dl, name))
            if got != want:
                raise SystemExit("%s: wrong content" % label)
            results[label] = (wall, cpu, rss)
            print("%-16s wall %7.2f s  cpu %7.2f s  peak RSS %8.1f MiB  (%.0f MiB/s)"
                  % (label, wall, cpu, rss / 1024, args.size_mib / wall), flush=True)
            shutil.rmtree(dl)
        b = results["brindlex"]
        for label, r in results.items():
            if label == "brindlex":
                continue
            print("brindlex / %-16s wall %.2f  cpu %.2f  peak RSS %.2f" % (label, b[0] / r[0], b[1] / r[1], b[2] / r[2]))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
