#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite; then builds the
# Windows program and runs its tests under Wine (scripts/test-windows.sh).
# BRINDLEX_SKIP_WINDOWS=1 runs the Linux stage only.
#
# The tests run inside a private network namespace with only the loopback
# interface up, so nothing they start can reach beyond 127.0.0.1, and inside a
# private mount namespace, so tests may mount small file systems of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRINDLEX_TESTS=ON \
      -DBRINDLEX_SANITIZE=address,undefined >/dev/null
cmake --build build-test

# The package test installs the Release package; build it here, before the
# tests start, rather than beside them. Only real root can install it.
if [ "$(id -u)" = 0 ] && [ "$(awk '{print $1 $2 $3; exit}' /proc/self/uid_map)" = 004294967295 ]; then
  scripts/package.sh build-release >/dev/null
fi

if [ -f tests/e2e/package.json ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

ns=(unshare --net --mount --propagation private)
if [ "$(id -u)" != 0 ]; then ns=(unshare --map-root-user --net --mount --propagation private); fi
status=0
"${ns[@]}" -- bash -c '
  set -e
  ip link set lo up
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
  cd build-test
  ctest --output-on-failure --timeout 600 -j2 -LE soak "$@"
' bash "$@" || status=$?

if [ "${BRINDLEX_SKIP_WINDOWS:-}" != 1 ]; then
  scripts/test-windows.sh || status=$?
fi
exit $status
