#!/usr/bin/env bash
# BitTorrent benchmark: a 1 GiB torrent from a loopback seeder, fetched by
# Brindlex and by aria2c (and qbittorrent-nox when installed) in the same run.
# Builds a release binary first; everything runs in a private network
# namespace with only loopback up.
#
#   bench/bt_vs_peers.sh [--size-mib N] [--runs N] [--default-transports] [--limit S]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --bench
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j2 --target brindlex
ns=(unshare --net --mount --propagation private)
if [ "$(id -u)" != 0 ]; then ns=(unshare --map-root-user --net --mount --propagation private); fi
exec "${ns[@]}" -- bash -c 'ip link set lo up; exec /usr/bin/python3 bench/bt_swarm.py --brindlex build-release/brindlex "$@"' bash "$@"
