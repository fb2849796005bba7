#!/usr/bin/env bash
# Runs a Windows test program under Wine, in the prefix and on the display
# that the Windows test stage (scripts/test-windows.sh) prepared. Refuses to
# run anywhere else, so no test touches a user's own Wine prefix.
#
# Wine may start its own background services along with the program; they
# would inherit CTest's output pipe and keep it open long after the program
# ended. So the program writes to a file, which is shown once it has ended.
set -uo pipefail
if [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ] || [ -z "${BRINDLEX_WINE_STAGE:-}" ]; then
  echo "wine-exec: run the Windows tests through scripts/test-windows.sh (no prepared Wine prefix)" >&2
  exit 2
fi
out=$(mktemp "$BRINDLEX_WINE_STAGE/out.XXXXXX")
wine "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit $rc
