#!/usr/bin/env python3
"""FTP over explicit TLS: Brindlex on 16 connections against itself on one.

A loopback vsftpd (TLS required for the login and the data, anonymous,
read-only) serves one file from the page cache; Brindlex downloads it with
16 connections and with 1, alternating, several runs each. A second round
holds every session of the server to --rate-kib, as servers that limit each
connection do. Prints wall time, CPU seconds and logins of each run (the
server's log counts the USER commands), the medians and the ratios.

The goals: 16 connections no slower than one; with a per-connection limit, a
quarter of one connection's time or less.

Run inside private network and mount namespaces (bench/run.sh does that): the
program trusts the server's certificate through a CA bundle bound over the
system's own in this mount namespace only.
    bench/run.sh ftp [--size-mib 64] [--runs 3] [--rate-kib 4096]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

from benchlib import App, api, free_port, proc_cpu, sha256_file, wait_port, stop

STORE = "/etc/ssl/certs/ca-certificates.crt"


def start_vsftpd(work, root, rate):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
    port = free_port()
    log = os.path.join(work, f"vsftpd-{port}.log")
    conf = os.path.join(work, f"vsftpd-{port}.conf")
    with open(conf, "w") as f:
        f.write(f"""listen=YES
listen_address=127.0.0.1
listen_port={port}
background=NO
run_as_launching_user=YES
seccomp_sandbox=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
write_enable=NO
anon_root={root}
anon_max_rate={rate}
max_per_ip=0
max_clients=0
pasv_enable=YES
pasv_address=127.0.0.1
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=NO
rsa_cert_file={cert}
rsa_private_key_file={key}
xferlog_enable=NO
log_ftp_protocol=YES
dual_log_enable=YES
vsftpd_log_file={log}
""")
    proc = subprocess.Popen(["/usr/sbin/vsftpd", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    return proc, port, log, cert


def trust(cert, work):
    """Binds a bundle of the system's store and `cert` over the store."""
    bundle = os.path.join(work, "bundle.crt")
    with open(bundle, "w") as out:
        for p in (STORE, cert):
            with open(p) as f:
                out.write(f.read() + "\n")
    subprocess.run(["mount", "--bind", bundle, STORE], check=True)


def logins(log):
    if not os.path.exists(log):
        return 0
    with open(log, errors="replace") as f:
        return len(re.findall(r'FTP command: Client "[^"]*", "USER ', f.read()))


def run_once(work, url, conns, size, log, want):
    before = logins(log)
    app = App(work, settings={"checkPublished": False})
    try:
        cpu0 = proc_cpu(app.proc.pid)
        t0 = time.monotonic()
        api(app.port, "/api/add", {"urls": url, "conns": conns})
        while True:
            t = app.status()["tasks"][0]
            if t["status"] == "done":
                break
            if t["status"] in ("failed", "retrying"):
                raise RuntimeError("brindlex failed: " + t.get("err", ""))
            time.sleep(0.02)
        wall = time.monotonic() - t0
        cpu = proc_cpu(app.proc.pid) - cpu0
        if sha256_file(t["path"]) != want:
            raise RuntimeError("the file differs from the source")
        return wall, cpu, logins(log) - before
    finally:
        app.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rate-kib", type=int, default=4096,
                    help="the per-connection limit of the second round (0 skips it)")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="bdxftp-")
    os.chmod(work, 0o755)
    procs = []
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        path = os.path.join(root, "big.bin")
        with open(path, "wb") as f:
            chunk = os.urandom(1 << 20)
            for i in range(args.size_mib):
                f.write(chunk[i % 997:] + chunk[: i % 997])
        want = sha256_file(path)
        rounds = [("unlimited", 0)] + ([(f"{args.rate_kib} KiB/s per connection", args.rate_kib * 1024)]
                                       if args.rate_kib else [])
        trusted = False
        for title, rate in rounds:
            proc, port, log, cert = start_vsftpd(work, root, rate)
            procs.append(proc)
            if not trusted:
                trust(cert, work)
                trusted = True
            url = f"ftps://127.0.0.1:{port}/big.bin"
            res = {16: [], 1: []}
            print(f"-- {args.size_mib} MiB from vsftpd over TLS, {title} --", flush=True)
            for i in range(args.runs):
                for conns in (16, 1):
                    wall, cpu, n = run_once(work, url, conns, args.size_mib << 20, log, want)
                    res[conns].append((wall, cpu, n))
                    print(f"run {i + 1} {conns:2d} connections: wall {wall:6.2f} s  cpu {cpu:5.2f} s  logins {n}",
                          flush=True)
            med = {k: [statistics.median(x[j] for x in v) for j in range(3)] for k, v in res.items()}
            ratio = med[16][0] / med[1][0]
            print(f"median 16 connections: wall {med[16][0]:.2f} s, logins {med[16][2]:.0f}; "
                  f"1 connection: wall {med[1][0]:.2f} s; ratio 16/1 wall {ratio:.2f}")
            goal = 0.25 if rate else 1.0
            print(f"goal: 16 connections take at most {goal:g}x one connection's time "
                  f"({'met' if ratio <= goal else 'missed'})", flush=True)
            stop(proc)
            procs.remove(proc)
    finally:
        for p in procs:
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
