#!/usr/bin/env bash
# The engine's tests under ThreadSanitizer, in a build folder of their own
# (build-tsan): the unit tests, the in-process engine tests (many transfers,
# commands, settings changes, saves and status snapshots at once) and the HTTP
# download and file-operation tests, whose program is built with ThreadSanitizer
# too. Every report, from the tests or from the program they start, is written
# to a file; the run fails when there is any.
#
#   scripts/tsan.sh                 # the set above
#   scripts/tsan.sh -R Manager      # other ctest arguments instead of the set
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRINDLEX_TESTS=ON -DBRINDLEX_FUZZ=OFF \
      -DBRINDLEX_SANITIZE=thread >/dev/null
cmake --build build-tsan --target brindlex unit_tests integration_tests

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
args=("$@")
ns=(unshare --net --mount --propagation private)
if [ "$(id -u)" != 0 ]; then ns=(unshare --map-root-user --net --mount --propagation private); fi
status=0
"${ns[@]}" -- bash -c '
  set -e
  ip link set lo up
  export TSAN_OPTIONS="log_path='"$reports"'/tsan second_deadlock_stack=1 history_size=4"
  cd build-tsan
  if [ "$#" -gt 0 ]; then exec ctest --output-on-failure --timeout 900 -j2 "$@"; fi
  ctest --output-on-failure --timeout 900 -j2 -L unit
  ctest --output-on-failure --timeout 900 -j2 -R "^(EngineConcurrency|HttpDownload|SegmentSplit|TaskFileOps|WithServer)\."
' bash "${args[@]}" || status=$?
if compgen -G "$reports/tsan*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  cat "$reports"/tsan*
  exit 1
fi
echo "ThreadSanitizer: no reports"
exit $status
