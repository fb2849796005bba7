#!/usr/bin/env bash
# Runs a benchmark inside a private network namespace (loopback only) against
# a release build:  bench/run.sh http|slowpath|load|peer|shutdown|ftp|bodies [options]   (see bench/README.md)
set -euo pipefail
cd "$(dirname "$0")/.."
which="${1:-}"; shift || true
scripts/setup.sh --test --bench
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
case "$which" in
  peer)
    # Native: the same server with and without its check of the peer's owner.
    cmake --build build --target peer_check_bench
    ns=(unshare --net)
    if [ "$(id -u)" != 0 ]; then ns=(unshare --map-root-user --net); fi
    exec "${ns[@]}" -- sh -c 'ip link set lo up; exec build/peer_check_bench "$@"' sh "$@" ;;
  http) script=bench/http_vs_aria2.py ;;
  slowpath) script=bench/slow_paths.py ;;
  load) script=bench/load.py ;;
  shutdown) script=bench/shutdown.py ;;
  bodies) script=bench/large_bodies.py ;;
  ftp)
    # Also a mount namespace: the program trusts the server's certificate
    # through a bundle bound over the system's store there.
    ns=(unshare --net --mount --propagation private)
    if [ "$(id -u)" != 0 ]; then ns=(unshare --map-root-user --net --mount --propagation private); fi
    exec "${ns[@]}" -- sh -c 'ip link set lo up; exec python3 "$@"' sh bench/ftp_conns.py "$@" ;;
  *) echo "usage: bench/run.sh http|slowpath|load|peer|shutdown|ftp|bodies [options]   (see bench/README.md)" >&2; exit 2 ;;
esac
ns=(unshare --net)
if [ "$(id -u)" != 0 ]; then ns=(unshare --map-root-user --net); fi
exec "${ns[@]}" -- sh -c 'ip link set lo up; exec python3 "$@"' sh "$script" "$@"
