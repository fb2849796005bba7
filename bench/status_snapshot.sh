#!/usr/bin/env bash
# How long /api/status takes with 1,000 tasks of mixed kinds and statuses,
# measured next to the static page (GET /) of the same process in the same run.
#
#   bench/status_snapshot.sh [path/to/brindlex] [requests]
#
# Runs the program in a private network namespace (root, or a user namespace),
# with desktop commands that do nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(readlink -f "${1:-build/brindlex}")
n=${2:-300}
[ -x "$bin" ] || { echo "no program at $bin (build it: cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build)" >&2; exit 2; }

ns=(unshare --net)
if [ "$(id -u)" != 0 ]; then ns=(unshare --map-root-user --net); fi
inner=$(mktemp)
trap 'rm -f "$inner"' EXIT
cat > "$inner" <<'INNER'
set -euo pipefail
ip link set lo up
bin=$1 n=$2
root=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$root"' EXIT
mkdir -p "$root/app" "$root/home" "$root/bin" "$root/dl"
cp "$bin" "$root/app/brindlex"
for c in xdg-open xdg-mime update-desktop-database; do printf '#!/bin/sh\nexit 0\n' > "$root/bin/$c"; chmod 755 "$root/bin/$c"; done

python3 - "$root" <<'PY'
import json, sys
root = sys.argv[1]
tasks = []
statuses = ["done", "paused", "failed", "queued", "downloading", "retrying"]
for i in range(1000):
    bt = i % 5 == 4
    st = statuses[i % len(statuses)]
    t = {"id": "%012x" % (0x100000000 + i), "filename": "file-%04d.bin" % i, "dir": root + "/dl",
         "status": st, "createdAt": 1700000000 + i, "priority": (i % 3) - 1, "conns": 16}
    if bt:
        h = "%040x" % i
        t.update(kind="bt", url="magnet:?xt=urn:btih:" + h, magnet="magnet:?xt=urn:btih:" + h, infoHash=h,
                 total=734003200, uploaded=12345678)
    else:
        total = 104857600
        seg = total // 16
        t.update(url="http://127.0.0.1:9/files/file-%04d.bin?token=abcdef" % i, total=total, probed=True,
                 rangeOk=True, segments=[{"start": k * seg, "end": (k + 1) * seg - 1 if k < 15 else total - 1,
                                          "done": (seg * ((i + k) % 7)) // 7} for k in range(16)])
        if st == "failed":
            t["err"] = "连接提前结束"
            t["retries"] = 3
    tasks.append(t)
settings = {"downloadDir": root + "/dl", "btDHT": False, "maxConcurrent": 3, "retryTimes": 3}
json.dump({"settings": settings, "tasks": tasks}, open(root + "/app/valtrune-state.json", "w"))
PY

port=18123
HOME="$root/home" PATH="$root/bin:$PATH" "$root/app/brindlex" -port $port </dev/null >"$root/out" 2>&1 &
pid=$!
for _ in $(seq 200); do curl -fs -o /dev/null "http://127.0.0.1:$port/api/status" && break; sleep 0.05; done
# Start the queue: a few tasks run (and fail against a closed port, then wait
# to retry) while the others queue, so the statuses are mixed.
curl -fs -o /dev/null -d "" "http://127.0.0.1:$port/api/startall"
sleep 1
curl -fs "http://127.0.0.1:$port/api/status" | python3 -c '
import json, sys
s = json.load(sys.stdin)
kinds = {}
for t in s["tasks"]: kinds[t["kind"]] = kinds.get(t["kind"], 0) + 1
print("tasks:", len(s["tasks"]), "kinds:", kinds, "statuses:", s["counts"])'

measure() {
  local path=$1
  for _ in $(seq 20); do curl -fs -o /dev/null "http://127.0.0.1:$port$path"; done  # warm up
  for _ in $(seq "$n"); do
    curl -fs -o /dev/null -w '%{time_total} %{size_download}\n' "http://127.0.0.1:$port$path"
  done
}
measure /api/status > "$root/status.txt"
measure / > "$root/page.txt"
python3 - "$root/status.txt" "$root/page.txt" <<'PY'
import sys, statistics
def load(p):
    rows = [l.split() for l in open(p)]
    t = sorted(float(r[0]) * 1000 for r in rows)
    return t, int(rows[0][1])
s, ssize = load(sys.argv[1])
p, psize = load(sys.argv[2])
def pct(t, q): return t[min(len(t) - 1, int(q * len(t)))]
print("/api/status  %7d bytes  median %.2f ms  p95 %.2f ms  max %.2f ms" % (ssize, statistics.median(s), pct(s, .95), s[-1]))
print("GET / (page) %7d bytes  median %.2f ms  p95 %.2f ms  max %.2f ms" % (psize, statistics.median(p), pct(p, .95), p[-1]))
print("ratio status/page (median): %.1f" % (statistics.median(s) / statistics.median(p)))
PY
INNER
"${ns[@]}" -- bash "$inner" "$bin" "$n"
