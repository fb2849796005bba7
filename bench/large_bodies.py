"""Memory after large request bodies: several clients post the largest body
the program takes at once (a 16 MiB torrent in Base64, 24 MiB of JSON, eight
at a time by default) and the process's resident memory is sampled every
quarter second from the first request on. The reference is the same process
before the burst: printed are its idle RSS, the peak, and how long after the
last answer RSS took to come back within 32 MiB of idle (goal: a few
seconds)."""
import argparse
import base64
import http.client
import os
import tempfile
import threading
import time

from benchlib import App, proc_status


def post(port, path, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("POST", path, body=body, headers={"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--watch", type=float, default=30, help="seconds to watch RSS after the last answer")
    args = ap.parse_args()
    # Not a torrent: the program decodes and reads all of it, then refuses it.
    data = base64.encodebytes(os.urandom(16 * 1024 * 1024)).decode().replace("\n", "\\n")
    body = ('{"name":"x.torrent","data":"' + data + '"}').encode()
    with tempfile.TemporaryDirectory() as work:
        app = App(work)
        try:
            rss = lambda: proc_status(app.proc.pid, "VmRSS") / 1024
            time.sleep(1)
            idle = rss()
            print(f"body {len(body) / 2**20:.1f} MiB x {args.clients} clients at once; idle RSS {idle:.1f} MiB")
            for rnd in range(args.rounds):
                samples = []
                done = threading.Event()

                def sample():
                    t0 = time.monotonic()
                    while not done.is_set():
                        samples.append((time.monotonic() - t0, rss()))
                        time.sleep(0.25)

                s = threading.Thread(target=sample)
                s.start()
                statuses = []
                threads = [threading.Thread(target=lambda: statuses.append(post(app.port, "/api/addtorrent", body)))
                           for _ in range(args.clients)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                answered = time.monotonic()
                back = None
                while time.monotonic() - answered < args.watch:
                    if rss() <= idle + 32:
                        back = time.monotonic() - answered
                        break
                    time.sleep(0.25)
                done.set()
                s.join()
                peak = max(v for _, v in samples)
                print(f"round {rnd + 1}: answers {sorted(set(statuses))}, peak RSS {peak:.1f} MiB, "
                      + (f"back within 32 MiB of idle {back:.2f} s after the last answer" if back is not None
                         else f"still {rss():.1f} MiB after {args.watch:.0f} s"))
        finally:
            app.close()


if __name__ == "__main__":
    main()
