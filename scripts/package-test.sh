#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine, checks the installed
# program, its menu entry, icons and extension folders, and removes it again.
#
#   scripts/package-test.sh [build folder]     (default: build-release)
#
# It needs real root (dpkg changes the system). It leaves a machine as it found
# it: it refuses to run when a brindlex package is installed already, and it
# removes its own package whatever happens. Exit status 77 means skipped.
# The installed program runs inside a private network namespace with only the
# loopback interface up, as an unprivileged user, the way a desktop user starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"

skip() { echo "package test skipped: $*"; exit 77; }
fail() { echo "package test FAILED: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || skip "needs root"
# Root inside an unprivileged user namespace cannot install packages.
[ "$(awk '{print $1 $2 $3; exit}' /proc/self/uid_map)" = 004294967295 ] || skip "needs real root, not a user namespace"
if dpkg-query -W -f='${Status}' brindlex 2>/dev/null | grep -q "install ok installed"; then
  skip "a brindlex package is installed already; it is left alone"
fi

if [ "${BDX_LOOPBACK_NS:-}" != 1 ]; then
  exec unshare --net --mount -- env BDX_LOOPBACK_NS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

deb=$(scripts/package.sh "$build" | tail -n 1)
[ -f "$deb" ] || fail "no package built"
echo "package: $deb"

work=$(mktemp -d /tmp/bdx-package-test.XXXXXX)
installed=0
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ "$installed" = 1 ]; then dpkg -r brindlex >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# dpkg takes its lock without waiting; another apt run may hold it for a while.
dpkg_retry() {
  local out
  for _ in $(seq 60); do
    if out=$("$@" 2>&1); then return 0; fi
    if ! grep -q 'lock' <<<"$out"; then echo "$out" >&2; return 1; fi
    sleep 2
  done
  echo "$out" >&2
  return 1
}

# --- install -------------------------------------------------------------
installed=1
dpkg_retry dpkg -i "$deb" || fail "dpkg -i"

app=/usr/lib/brindlex
[ "$(command -v brindlex)" = /usr/bin/brindlex ] || fail "brindlex is not on PATH"
[ "$(readlink -f /usr/bin/brindlex)" = "$app/brindlex" ] || fail "/usr/bin/brindlex does not lead to $app/brindlex"
version=$(brindlex -version)
[ "$version" = "Brindlex v2.0.8" ] || fail "brindlex -version printed '$version'"

for f in "$app/THIRD-PARTY-NOTICES.txt" "$app/extension/manifest.json" "$app/extension/background.js" \
         "$app/extension-firefox/manifest.json" "$app/extension-firefox/background.js"; do
  [ -s "$f" ] || fail "missing $f"
done
grep -q '"manifest_version": 3' "$app/extension/manifest.json" || fail "the Chrome folder holds another manifest"
grep -q '"manifest_version": 2' "$app/extension-firefox/manifest.json" || fail "the Firefox folder holds another manifest"

entry=/usr/share/applications/brindlex-launcher.desktop
[ -f "$entry" ] || fail "no menu entry $entry"
desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
grep -qx 'Icon=brindlex' "$entry" || fail "the menu entry names another icon"
grep -qx 'Exec=/usr/bin/brindlex %U' "$entry" || fail "the menu entry starts something else"
if grep -q '^NoDisplay=true' "$entry"; then fail "the menu entry is hidden"; fi
for px in 48 128 256; do
  icon=/usr/share/icons/hicolor/${px}x${px}/apps/brindlex.png
  [ -f "$icon" ] || fail "missing $icon"
  dims=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "not a PNG")' "$icon")
  [ "$dims" = "${px}x${px}" ] || fail "$icon is $dims"
done

depends=$(dpkg-query -W -f='${Depends}' brindlex)
for lib in libtorrent-rasterbar2.0 libcurl4 libssl3 xdg-utils; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# --- run the installed program as a desktop user ---------------------------
home="$work/home"
bin="$work/bin"
mkdir -p "$home" "$bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened.log"\n' "$work" > "$bin/xdg-open"
chmod 755 "$bin/xdg-open"
chown -R nobody:nogroup "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
before=$(ls -A "$app")
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i HOME="$home" PATH="$bin:/usr/bin:/bin" brindlex -port "$port" >"$work/out.log" 2>&1 &
pid=$!
# The program answers only programs of its own user.
as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
api() {  # route [JSON body]
  if [ $# -gt 1 ]; then as_user curl -sS --max-time 5 -H "Content-Type: application/json" --data "$2" "http://127.0.0.1:$port$1"; else as_user curl -sS --max-time 5 "http://127.0.0.1:$port$1"; fi
}
for _ in $(seq 200); do
  if as_user curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$port/api/status"; then break; fi
  kill -0 "$pid" 2>/dev/null || fail "the installed program ended: $(cat "$work/out.log")"
  sleep 0.1
done
api /api/status | grep -q '"version":"Brindlex v2.0.8"' || fail "no status from the installed program"

check_folder() {  # key, expected folder
  local answer folder
  answer=$(api /api/openbrowser "{\"browser\":\"$1\"}")
  folder=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["folder"])' "$answer")
  [ "$folder" = "$2" ] || fail "/api/openbrowser $1 named '$folder', not $2"
  [ -f "$folder/manifest.json" ] || fail "$folder holds no manifest.json"
}
check_folder chrome "$app/extension"
check_folder edge "$app/extension"
check_folder firefox "$app/extension-firefox"
# The opener is started, not awaited; it is handed the folder as a file URI.
for _ in $(seq 50); do grep -qx "file://$app/extension-firefox" "$work/opened.log" 2>/dev/null && break; sleep 0.1; done
grep -qx "file://$app/extension-firefox" "$work/opened.log" || fail "the Firefox folder was not opened: $(cat "$work/opened.log" 2>/dev/null)"

# A desktop user cannot write to the program's folder, so the state lives in the home folder.
[ -f "$home/.valtrune/valtrune-state.json" ] || [ -f "$home/.valtrune/brindlex-startup.log" ] ||
  fail "no state in $home/.valtrune"
kill "$pid"
wait "$pid" || true
pid=
[ "$(ls -A "$app")" = "$before" ] || fail "the program left files in $app"

# --- remove ----------------------------------------------------------------
dpkg_retry dpkg -r brindlex || fail "dpkg -r"
installed=0
if dpkg-query -W -f='${Status}' brindlex 2>/dev/null | grep -q "install ok installed"; then fail "still installed"; fi
for p in "$app" /usr/bin/brindlex "$entry" /usr/share/icons/hicolor/256x256/apps/brindlex.png; do
  if [ -e "$p" ] || [ -L "$p" ]; then fail "$p is left after dpkg -r"; fi
done
echo "package test passed"
