#!/usr/bin/env bash
# The soak (tests/soak/soak_test.cpp): a few minutes of downloads from a
# loopback server that injects faults at random, with the program killed by
# SIGKILL and restarted at random moments and random commands through the API;
# at the end every task must be done with a file equal to its source. Prints
# its figures (faults injected, kills survived, bytes verified, peak RSS).
#
#   scripts/soak.sh                                        # 150 s of faults and kills, a fresh seed
#   BRINDLEX_SOAK_SECONDS=900 BRINDLEX_SOAK_SEED=7 scripts/soak.sh
#
# Uses the test configuration (build-test, AddressSanitizer and UBSan) and runs
# in a private network namespace, like scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRINDLEX_TESTS=ON \
      -DBRINDLEX_SANITIZE=address,undefined >/dev/null
cmake --build build-test --target brindlex soak_tests

ns=(unshare --net --mount --propagation private)
if [ "$(id -u)" != 0 ]; then ns=(unshare --map-root-user --net --mount --propagation private); fi
exec "${ns[@]}" -- bash -c '
  set -e
  ip link set lo up
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
  cd build-test
  ctest --output-on-failure -V -L soak "$@"
' bash "$@"
