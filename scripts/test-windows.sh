#!/usr/bin/env bash
# The Windows stage of the test suite: builds Brindlex.exe and its tests with
# MinGW-w64 (libraries from the cache that scripts/windows-deps.sh fills) and
# runs them under Wine on a virtual X display, inside a private network
# namespace with only the loopback interface up.
#
# Every run gets a fresh Wine prefix. Wine's web browser is a script that only
# records the URLs it is given, so no browser ever starts, and Wine's menu
# builder is off, so no desktop entries are written for the user.
#
#   scripts/test-windows.sh [ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${BRINDLEX_IN_WINE_NS:-}" != 1 ]; then
  t0=$(date +%s)
  prefix=$(scripts/windows-deps.sh)
  t1=$(date +%s)
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_BUILD_TYPE=Release -DBRINDLEX_MINGW_PREFIX="$prefix" -DBRINDLEX_TESTS=ON >/dev/null
  cmake --build build-win -j"${BRINDLEX_JOBS:-2}"
  # Fully static: the program (and the setup program's helper) may load
  # nothing but the system's own libraries.
  for exe in Brindlex.exe close-running.exe; do
    for dll in $(x86_64-w64-mingw32-objdump -p "build-win/$exe" | awk '/DLL Name:/ {print $3}'); do
      case "${dll,,}" in
        libstdc++*|libgcc*|libwinpthread*|zlib*|libz*|libcurl*|libtorrent*|libssl*|libcrypto*)
          echo "test-windows: $exe is not fully static, it needs $dll" >&2; exit 1 ;;
      esac
    done
  done
  # The setup program and its checksum file come out of the same build.
  setup=build-win/setup/Brindlex-Setup-$(sed -n 's/^project(brindlex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt).exe
  [ -f "$setup" ] && [ -f build-win/setup/SHA256SUMS ] ||
    { echo "test-windows: $setup or its SHA256SUMS was not built (is nsis installed?)" >&2; exit 1; }
  t2=$(date +%s)
  ns=(unshare --net --mount --propagation private)
  if [ "$(id -u)" != 0 ]; then ns=(unshare --map-root-user --net --mount --propagation private); fi
  status=0
  BRINDLEX_IN_WINE_NS=1 "${ns[@]}" -- "$root/scripts/test-windows.sh" "$@" || status=$?
  t3=$(date +%s)
  echo "windows stage: libraries $((t1 - t0)) s, build $((t2 - t1)) s, tests under Wine $((t3 - t2)) s"
  exit $status
fi

# ---- inside the namespace ----
ip link set lo up
stage=$(mktemp -d /tmp/brindlex-wine.XXXXXX)
xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$stage"
}
trap cleanup EXIT

export WINEPREFIX=$stage/prefix WINEARCH=win64 WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export BRINDLEX_WINE_STAGE=$stage BRINDLEX_BROWSER_LOG=$stage/browser.log
# Wine's own temporary files and settings stay in the stage, not the user's home.
export HOME=$stage/home XDG_CONFIG_HOME=$stage/home/.config XDG_DATA_HOME=$stage/home/.local/share
mkdir -p "$HOME"

# A display of our own; Xvfb picks a free number and tells it.
exec 3>"$stage/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$stage/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$stage/display" ] && break; sleep 0.1; done
[ -s "$stage/display" ] || { echo "test-windows: Xvfb did not start: $(cat "$stage/xvfb.log")" >&2; exit 1; }
export DISPLAY=:$(head -1 "$stage/display")

# The browser that only records.
cat >"$stage/record-browser" <<REC
#!/bin/sh
printf '%s\n' "\$1" >>"$BRINDLEX_BROWSER_LOG"
REC
chmod +x "$stage/record-browser"
: >"$BRINDLEX_BROWSER_LOG"

echo "test-windows: preparing a fresh Wine prefix"
wineboot --init >"$stage/wineboot.log" 2>&1 || { cat "$stage/wineboot.log" >&2; exit 1; }
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$stage/record-browser" /f >/dev/null
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /f >/dev/null
# A program that crashes ends with a backtrace instead of a crash dialog that
# nobody on this display would ever answer.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
wineserver -w

# One wineserver for the whole run keeps each test's start fast.
wineserver -p
cd "$root/build-win"
ctest --output-on-failure --timeout 300 -j1 -L windows "$@"
