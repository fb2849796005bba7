#!/usr/bin/env bash
# Takes the screenshot in docs/: Brindlex.exe under Wine on a virtual display,
# its tray menu open above the icon in the task bar of a Wine desktop, beside
# the page it serves in the browser fallback (rendered by headless Chromium).
# Runs in a private network namespace; Wine's browser only records. Needs a
# built build-win (scripts/test-windows.sh), ImageMagick and the CJK font of
# scripts/setup.sh --test.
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
# Every program on one Wine desktop of the screen's size, with a task bar and
# its notification area.
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d Default /f >/dev/null
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /t REG_SZ /d 1280x720 /f >/dev/null
# Wine's own interface fonts have no Chinese letters: the system's CJK font
# (fonts-wqy-microhei) stands in for them.
for face in SimSun 'Microsoft YaHei' 'MS UI Gothic' 'PMingLiU' 'Gulim'; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /t REG_SZ /d 'WenQuanYi Micro Hei' /f >/dev/null
done
# The desktop starts again with these settings.
wineserver -k
wineserver -w
wine "$stage/app/Brindlex.exe" -port $port >/dev/null 2>&1 &
up=0
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/api/status" >/dev/null && { up=1; break; }; sleep 0.2; done
[ "$up" = 1 ] || { echo "windows-screenshot: Brindlex.exe did not come up" >&2; exit 1; }
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1280,720 --virtual-time-budget=3000 \
  --screenshot="$stage/page.png" "http://127.0.0.1:$port/" >/dev/null 2>&1
# The tray menu, opened where a right click on the icon at the lower right would open it.
wine build-win/open_tray_menu.exe 1180 700 || { echo "windows-screenshot: the tray menu did not open" >&2; exit 1; }
sleep 0.5  # let the menu finish painting
import -window root "$stage/desktop.png"
mkdir -p "$(dirname "$out")"
convert "$stage/desktop.png" -crop 426x240+854+480 +repage -resize 640x360 "$stage/menu.png"
convert "$stage/page.png" -resize 640x360 "$stage/page-small.png"
convert "$stage/menu.png" "$stage/page-small.png" +append "$out"
curl -s -H "Content-Type: application/json" -d "{}" "http://127.0.0.1:$port/api/quit" >/dev/null || true
echo "wrote $out"
