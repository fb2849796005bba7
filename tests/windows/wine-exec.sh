#!/usr/bin/env bash
# Runs a Windows test program under Wine, in the prefix and on the display
# that the Windows test stage (scripts/test-windows.sh) prepared. Refuses to
# run anywhere else, so no test touches a user's own Wine prefix.
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ] || [ -z "${BRINDLEX_WINE_STAGE:-}" ]; then
  echo "wine-exec: run the Windows tests through scripts/test-windows.sh (no prepared Wine prefix)" >&2
  exit 2
fi
exec wine "$@"
