#!/usr/bin/python3
"""BitTorrent download benchmark on 127.0.0.1: one torrent (1 GiB by default)
served by a libtorrent seeder through a minimal HTTP tracker, fetched in turn
by Brindlex, aria2c and (when installed) qbittorrent-nox. Prints wall time,
CPU time and peak RSS of each, and Brindlex's ratio to each peer; with
--runs N it repeats the round N times and compares medians.

Fairness: the seeder speaks TCP only, and so does every downloader: Brindlex
through its test knob, qbittorrent-nox through its own setting, aria2c has
nothing else. Left at their defaults, the two libtorrent-based clients try uTP
first and wait out its connect timeout (several seconds) before falling back to
TCP, a cost that only the single-peer loopback swarm makes dominant;
--default-transports measures that instead. Before each run the tracker
forgets every peer but the seeder, so each client meets the same swarm (a
client killed at the end of its run never says goodbye).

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
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import libtorrent as lt

import benchlib
from benchlib import free_port, sha256_file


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
                try:
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # a client that was killed mid-announce

        self.peers = peers
        self.lock = lock
        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = "http://127.0.0.1:%d/announce" % self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def only(self, port):
        """Forgets every peer but the one listening on `port`."""
        with self.lock:
            for ih in self.peers:
                self.peers[ih] = {p for p in self.peers[ih] if p == port}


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


class Timeout(Exception):
    pass


def poll_until(deadline, what, cond, every=0.05):
    """Calls cond() until it returns true; a run that takes past the deadline
    ends the benchmark with a message instead of hanging it."""
    while True:
        if cond():
            return
        if time.monotonic() > deadline:
            raise Timeout(what)
        time.sleep(every)


def answers(request):
    """A condition for poll_until: true once request() goes through. A
    SystemExit (the client ended) still ends the benchmark."""
    def cond():
        try:
            request()
            return True
        except SystemExit:
            raise
        except Exception:
            return False
    return cond


def time_until(proc, label, t0, limit, done):
    """Polls done() until the client has the whole torrent; then its wall time
    since t0, its CPU seconds and its peak RSS (KiB) so far."""
    poll_until(t0 + limit, "%s did not finish within %d s" % (label, limit), done)
    wall = time.monotonic() - t0
    return wall, benchlib.proc_cpu(proc.pid), benchlib.proc_status(proc.pid, "VmHWM")


def run_brindlex(binary, torrent_bytes, work, tcp_only, limit):
    app = benchlib.App(work, settings={"btPort": free_port()}, binary=binary,
                       env={"BRINDLEX_TEST_NO_UTP": "1" if tcp_only else "0"})
    try:
        poll_until(time.monotonic() + 30, "brindlex did not start", answers(app.status))
        t0 = time.monotonic()
        benchlib.api(app.port, "/api/addtorrent", {"data": base64.b64encode(torrent_bytes).decode()})

        def done():
            tasks = app.status()["tasks"]
            if tasks and tasks[0]["status"] == "failed":
                raise SystemExit("brindlex failed: %s" % tasks[0].get("err"))
            return bool(tasks) and tasks[0]["status"] == "done"

        wall, cpu, rss = time_until(app.proc, "brindlex", t0, limit, done)
    finally:
        # Killed, not stopped: its shutdown is not part of the download.
        app.proc.send_signal(signal.SIGKILL)
        app.proc.wait()
    return wall, cpu, rss, app.dl


def run_timed(argv, limit, env=None):
    """Runs argv under /usr/bin/time; wall, CPU seconds and peak RSS (KiB)."""
    fmt = "%e %U %S %M"
    try:
        out = subprocess.run(["/usr/bin/time", "-f", fmt, "-o", "/dev/stderr"] + argv, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        raise Timeout("%s did not finish within %d s" % (argv[0], limit))
    last = out.stderr.strip().splitlines()[-1].split()
    if out.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (argv[0], out.returncode, out.stderr[-2000:]))
    return float(last[0]), float(last[1]) + float(last[2]), int(last[3])


def run_aria2(torrent_path, work, tcp_only, limit):
    # aria2c speaks TCP only, whatever tcp_only says.
    dl = os.path.join(work, "dl")
    os.makedirs(dl)
    wall, cpu, rss = run_timed(["aria2c", "--dir", dl, "--seed-time=0", "--enable-dht=false", "--enable-dht6=false",
                                "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
                                "--file-allocation=none", "--console-log-level=warn", "--summary-interval=0",
                                torrent_path], limit)
    return wall, cpu, rss, dl


def multipart(field, filename, data):
    boundary = "bdxbench%d" % int(time.time() * 1000)
    body = (("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
             "Content-Type: application/x-bittorrent\r\n\r\n") % (boundary, field, filename)).encode()
    body += data + ("\r\n--%s--\r\n" % boundary).encode()
    return body, "multipart/form-data; boundary=" + boundary


def run_qbittorrent(torrent_path, work, tcp_only, limit):
    """qbittorrent-nox starts first; the clock starts when the torrent is added
    through its Web API (as for Brindlex), which also tells when it is complete."""
    dl = os.path.join(work, "dl")
    prof = os.path.join(work, "profile")
    conf = os.path.join(prof, "qBittorrent", "config")
    os.makedirs(dl)
    os.makedirs(conf)
    port = free_port()
    # Without MultiConnectionsPerIp every peer on 127.0.0.1 collapses into one
    # entry, and the client may try only a dead one for ever.
    with open(os.path.join(conf, "qBittorrent.conf"), "w") as f:
        f.write("[LegalNotice]\nAccepted=true\n\n"
                "[BitTorrent]\nSession\\DHTEnabled=false\nSession\\LSDEnabled=false\nSession\\PeXEnabled=false\n"
                "Session\\MultiConnectionsPerIp=true\n%s"
                "Session\\Port=%d\nSession\\DefaultSavePath=%s\nSession\\AddTorrentPaused=false\n\n"
                "[Preferences]\nWebUI\\LocalHostAuth=false\nWebUI\\Port=%d\nConnection\\UPnP=false\n"
                % ("Session\\BTProtocol=TCP\n" if tcp_only else "", free_port(), dl, port))
    proc = subprocess.Popen(["qbittorrent-nox", "--profile=" + prof, "--webui-port=%d" % port],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    api = "http://127.0.0.1:%d/api/v2/" % port
    try:
        def get(path):
            if proc.poll() is not None:
                raise SystemExit("qbittorrent-nox ended early")
            with urllib.request.urlopen(api + path, timeout=5) as r:
                return r.read()

        poll_until(time.monotonic() + 30, "qbittorrent-nox did not start", answers(lambda: get("app/version")))
        with open(torrent_path, "rb") as f:
            body, ctype = multipart("torrents", os.path.basename(torrent_path), f.read())
        t0 = time.monotonic()
        req = urllib.request.Request(api + "torrents/add", data=body, headers={"Content-Type": ctype})
        with urllib.request.urlopen(req, timeout=30) as r:
            r.read()

        def done():
            try:
                info = json.loads(get("torrents/info"))
            except SystemExit:
                raise
            except Exception:
                return False
            # Complete and verified: it has moved on to seeding.
            return bool(info) and info[0]["progress"] >= 1.0 and info[0]["state"].endswith("UP")

        wall, cpu, rss = time_until(proc, "qbittorrent-nox", t0, limit, done)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    return wall, cpu, rss, dl


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--brindlex", required=True)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=1, help="rounds of every client; medians are compared")
    ap.add_argument("--default-transports", action="store_true",
                    help="leave each downloader's transport choice at its default (uTP first where it has it)")
    ap.add_argument("--limit", type=int, default=300, help="seconds one download may take")
    args = ap.parse_args()
    tcp_only = not args.default_transports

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

        runners = [("brindlex", lambda w: run_brindlex(args.brindlex, tbytes, w, tcp_only, args.limit)),
                   ("aria2c", lambda w: run_aria2(tpath, w, tcp_only, args.limit))]
        if shutil.which("qbittorrent-nox"):
            runners.append(("qbittorrent-nox", lambda w: run_qbittorrent(tpath, w, tcp_only, args.limit)))
        print("%d MiB, %d run(s), downloaders %s; load average %s"
              % (args.size_mib, args.runs, "over TCP only" if tcp_only else "with default transports", load()),
              flush=True)
        results = {label: [] for label, _ in runners}
        for i in range(args.runs):
            for label, run in runners:
                work = os.path.join(root, "%s-%d" % (label, i))
                os.makedirs(work)
                tr.only(ses.listen_port())
                subprocess.run(["sync"])
                try:
                    wall, cpu, rss, dl = run(work)
                except Timeout as e:
                    raise SystemExit(str(e))
                got = sha256_file(os.path.join(dl, name))
                if got != want:
                    raise SystemExit("%s: wrong content" % label)
                results[label].append((wall, cpu, rss))
                print("%-16s wall %7.2f s  cpu %7.2f s  peak RSS %8.1f MiB  (%.0f MiB/s)"
                      % (label, wall, cpu, rss / 1024, args.size_mib / wall), flush=True)
                shutil.rmtree(work)
        med = {label: tuple(median([r[k] for r in rs]) for k in range(3)) for label, rs in results.items()}
        if args.runs > 1:
            for label, m in med.items():
                print("median %-16s wall %7.2f s  cpu %7.2f s  peak RSS %8.1f MiB"
                      % (label, m[0], m[1], m[2] / 1024))
        b = med["brindlex"]
        for label, r in med.items():
            if label == "brindlex":
                continue
            print("brindlex / %-16s wall %.2f  cpu %.2f  peak RSS %.2f" % (label, b[0] / r[0], b[1] / r[1], b[2] / r[2]))
        print("load average at the end %s" % load())
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    code = 0
    try:
        main()
    except SystemExit as e:
        if isinstance(e.code, str):
            print(e.code, file=sys.stderr)
            code = 1
        else:
            code = e.code or 0
    sys.stdout.flush()
    sys.stderr.flush()
    # Skips the interpreter's teardown, in which destroying the seeder's engine
    # session can crash the process after the results are out.
    os._exit(code)
