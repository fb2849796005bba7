#!/usr/bin/env bash
# Builds the Release program and its Debian package.
#
#   scripts/package.sh [build folder]     (default: build-release)
#
# Prints the path of the .deb as its last line. Install it with
#   sudo dpkg -i build-release/brindlex_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
scripts/setup.sh --package >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLEX_TESTS=OFF -DBRINDLEX_SANITIZE= >&2
cmake --build "$build" -j"${BRINDLEX_JOBS:-2}" >&2
(cd "$build" && cpack -G DEB >&2)
deb=$(ls -t "$build"/brindlex_*.deb | head -n 1)
realpath "$deb"
