#!/usr/bin/env bash
# Longer runs of the libFuzzer targets (tests/fuzz) than the 15 seconds each
# gets inside scripts/test.sh. New inputs are kept in the corpus folders of the
# build tree and found again by later runs.
#
#   scripts/fuzz.sh                     # every target for 10 minutes
#   scripts/fuzz.sh 3600 state_file_fuzz api_request_fuzz
#
# A crash leaves its input as crash-* in the current folder; the target
# reproduces it when given that file.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
scripts/setup.sh --test
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRINDLEX_TESTS=ON \
      -DBRINDLEX_SANITIZE=address,undefined >/dev/null
fuzzdir=build-test/tests/fuzz
targets=("$@")
if [ "${#targets[@]}" = 0 ]; then
  for s in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$s" .cpp)"); done
fi
cmake --build build-test --target $(printf '%s_build ' "${targets[@]}")

ns=(unshare --net --mount --propagation private)
if [ "$(id -u)" != 0 ]; then ns=(unshare --map-root-user --net --mount --propagation private); fi
for t in "${targets[@]}"; do
  echo "== $t for $seconds s"
  mkdir -p "$fuzzdir/${t}_corpus"
  "${ns[@]}" -- "$fuzzdir/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    "$fuzzdir/${t}_corpus" "tests/fuzz/seeds/$t"
done
