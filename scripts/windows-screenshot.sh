#!/usr/bin/env bash
# Takes the screenshot in docs/: Brindlex.exe under Wine on a virtual display
# with its tray menu open, beside the page it serves in the browser fallback
# (rendered by headless Chromium). Runs in a private network namespace; Wine's
# browser only records. Needs a built build-win (scripts/test-windows.sh) and
# ImageMagick.
#
#   scripts/windows-screenshot.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-$root/docs/windows-tray-and-page.png}
if [ "${BRINDLEX_IN_WINE_NS:-}" != 1 ]; then
  exec env BRINDLEX_IN_WINE_NS=1 unshare --net --mount --propagation private -- "$0" "$out"
fi
ip link set lo up
stage=$(mktemp -d /tmp/brindlex-shot.XXXXXX)
xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$stage"
}
trap cleanup EXIT
export WINEPREFIX=$stage/prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME=$stage/home
mkdir -p "$HOME" "$stage/app"
exec 3>"$stage/display"
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$stage/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$stage/display")
printf '#!/bin/sh\necho "$1" >>%s/browser.log\n' "$stage" >"$stage/record-browser"
chmod +x "$stage/record-browser"
wineboot --init >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$stage/record-browser" /f >/dev/null
cp build-win/Brindlex.exe "$stage/app/"
port=18097
wine "$stage/app/Brindlex.exe" -port $port >/dev/null 2>&1 &
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/api/status" >/dev/null && break; sleep 0.2; done
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1280,720 \
  --screenshot="$stage/page.png" "http://127.0.0.1:$port/" >/dev/null 2>&1
wine build-win/open_tray_menu.exe 560 300
sleep 2
import -window root "$stage/desktop.png"
mkdir -p "$(dirname "$out")"
convert "$stage/desktop.png" -crop 640x360+400+200 +repage -resize 640x360 "$stage/menu.png"
convert "$stage/page.png" -resize 640x360 "$stage/page-small.png"
convert "$stage/menu.png" "$stage/page-small.png" +append "$out"
curl -s -X POST "http://127.0.0.1:$port/api/quit" >/dev/null || true
echo "wrote $out"
