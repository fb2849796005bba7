#!/usr/bin/env bash
# Installs what is missing, builds Brindlex (release) and runs it. Extra
# arguments go to the program, e.g. scripts/run.sh -port 18090
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
exec build/brindlex "$@"
