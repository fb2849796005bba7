#!/usr/bin/env bash
# The setup program under Wine, in a Wine prefix of its own (nothing the other
# Windows tests did is in it): a silent per-user install, the installed files,
# shortcuts and entries, the installed program answering on the loopback port
# with its state where the state rule puts it, an upgrade while it runs and
# downloads (no task lost, the download finishes), a silent uninstall that
# leaves only the state folder and the downloads, the switch that removes the
# state too, and a per-machine install as far as Wine goes.
#
#   setup_test.sh <build folder>     (run by CTest inside scripts/test-windows.sh)
set -uo pipefail
build=$1
if [ -z "${BRINDLEX_WINE_STAGE:-}" ] || [ -z "${DISPLAY:-}" ]; then
  echo "setup_test: run through scripts/test-windows.sh (no prepared stage)" >&2
  exit 2
fi
version=$(sed -n 's/^project(brindlex VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
setupdir=$build/setup
setup=$setupdir/Brindlex-Setup-$version.exe
work=$(mktemp -d "$BRINDLEX_WINE_STAGE/setup.XXXXXX")
export WINEPREFIX=$work/prefix
port=18080
py=$(command -v /usr/bin/python3 || command -v python3)
fails=0
server_pid=""

finish() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  if [ "$fails" -ne 0 ]; then echo "setup_test: $fails check(s) failed"; exit 1; fi
  echo "setup_test: all checks passed"
}
trap finish EXIT

check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=$((fails + 1)); fi
}
check_not() {  # check_not <description> <command...>: passes when the command fails
  local what=$1; shift
  if "$@"; then echo "FAIL $what"; fails=$((fails + 1)); else echo "ok   $what"; fi
}
die() { echo "FAIL $*"; fails=$((fails + 1)); exit 1; }

# A Windows program's output goes to a file, so Wine's own background
# services cannot hold a pipe open (as in wine-exec.sh).
w() {
  local out=$work/out.$$
  wine "$@" >"$out" 2>&1 </dev/null
  local rc=$?
  tr -d '\r' <"$out"
  rm -f "$out"
  return $rc
}
winenv() { w cmd /c echo "%$1%" | tail -1; }
unix() { winepath -u "$1" 2>/dev/null; }
api() { w "$build/api_call.exe" "$port" "$@"; }
status_json() { api /api/status | tail -n +2; }
answers() { [ "$(api /api/status | head -1)" = 200 ]; }
wait_for() {  # wait_for <seconds> <command...>
  local until=$((SECONDS + $1)); shift
  while [ "$SECONDS" -lt "$until" ]; do "$@" && return 0; sleep 0.25; done
  "$@"
}
regval() {  # regval <key> <value name or (Default)>: the data of a value, empty when missing
  local sel=(/v "$2"); [ "$2" = "(Default)" ] && sel=(/ve)
  w reg query "$1" "${sel[@]}" 2>/dev/null | awk -v n="$2" '
    { line = $0; sub(/^[ \t]+/, "", line) }
    index(line, n) == 1 { rest = substr(line, length(n) + 1); sub(/^[ \t]+REG_[A-Z_]+[ \t]+/, "", rest); print rest; exit }'
}
haskey() { w reg query "$1" >/dev/null 2>&1; }
js() { "$py" -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

echo "setup_test: a fresh Wine prefix for the setup program"
wineboot --init >"$work/wineboot.log" 2>&1 || die "wineboot: $(cat "$work/wineboot.log")"
w reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$BRINDLEX_WINE_STAGE/record-browser" /f >/dev/null
w reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
wineserver -w

# ---- the checksum file
check "SHA256SUMS names the setup program and matches it" \
  bash -c "cd '$setupdir' && grep -q ' Brindlex-Setup-$version.exe\$' SHA256SUMS && sha256sum --quiet -c SHA256SUMS"

# ---- something to download, from this machine's loopback only
mkdir -p "$work/www"
head -c 3000000 /dev/urandom >"$work/www/big.bin"
head -c 100000 /dev/urandom >"$work/www/small.bin"
"$py" -m http.server 18181 --bind 127.0.0.1 --directory "$work/www" >"$work/http.log" 2>&1 &
server_pid=$!

# ---- silent per-user install, with both options
w "$setup" /S /DESKTOP /AUTOSTART
check "silent per-user install ends with status 0" test $? -eq 0
lad=$(winenv LOCALAPPDATA); prof=$(winenv USERPROFILE); appdata=$(winenv APPDATA)
inst_w="$lad\\Programs\\Brindlex"
inst=$(unix "$inst_w")
echo "     installed into $inst_w"
check "Brindlex.exe is the built program" cmp -s "$build/Brindlex.exe" "$inst/Brindlex.exe"
check "the licence notices are installed" cmp -s "$build/THIRD-PARTY-NOTICES.txt" "$inst/THIRD-PARTY-NOTICES.txt"
check "both extension folders are installed" \
  bash -c "diff -r '$build/extension' '$inst/extension' && diff -r '$build/extension-firefox' '$inst/extension-firefox'"
check "the uninstaller is installed" test -f "$inst/Uninstall.exe"

links_to_program() {  # the shortcut names the installed program (UTF-16 or ANSI path)
  "$py" - "$1" "$inst_w\\Brindlex.exe" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read().lower()
want = sys.argv[2].lower()
sys.exit(0 if want.encode('utf-16-le') in data or want.encode() in data else 1)
PY
}
startmenu=$(unix "$appdata\\Microsoft\\Windows\\Start Menu\\Programs")/Brindlex.lnk
desktop=$(unix "$prof\\Desktop")/Brindlex.lnk
check "the Start-menu shortcut starts the installed program" links_to_program "$startmenu"
check "the desktop shortcut starts the installed program" links_to_program "$desktop"

ukey='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brindlex'
check "uninstall entry: DisplayName" test "$(regval "$ukey" DisplayName)" = "Brindlex"
check "uninstall entry: DisplayVersion" test "$(regval "$ukey" DisplayVersion)" = "$version"
check "uninstall entry: Publisher" test -n "$(regval "$ukey" Publisher)"
check "uninstall entry: DisplayIcon" test "$(regval "$ukey" DisplayIcon)" = "$inst_w\\Brindlex.exe,0"
check "uninstall entry: UninstallString" test "$(regval "$ukey" UninstallString)" = "\"$inst_w\\Uninstall.exe\""
check "uninstall entry: QuietUninstallString" \
  test "$(regval "$ukey" QuietUninstallString)" = "\"$inst_w\\Uninstall.exe\" /S"
size=$(regval "$ukey" EstimatedSize)
check "uninstall entry: EstimatedSize in KiB near the program's size ($size)" \
  test $(( size )) -ge $(( $(stat -c %s "$inst/Brindlex.exe") / 1024 ))
check_not "no per-machine uninstall entry" haskey 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brindlex'
runkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
check "autostart value as the program writes it" test "$(regval "$runkey" Brindlex)" = "\"$inst_w\\Brindlex.exe\""

# ---- a copy that runs but cannot be asked to quit (its version box is
# open, it has no control port): a silent upgrade stops with status 5 and
# leaves it running; nothing is terminated.
wine "$inst_w\\Brindlex.exe" -version >"$work/box.log" 2>&1 </dev/null &
box=$!
sleep 3
w "$setup" /S
check "an upgrade that cannot close the program stops with status 5" test $? -eq 5
check "and leaves that program running" kill -0 "$box"
kill "$box" 2>/dev/null; wait "$box" 2>/dev/null
check "the install is still whole after the refused upgrade" test -f "$inst/Brindlex.exe" -a -f "$inst/Uninstall.exe"

# ---- the installed program
wine "$inst_w\\Brindlex.exe" >"$work/program1.log" 2>&1 </dev/null &
wait_for 60 answers || die "the installed program does not answer on 127.0.0.1:$port: $(cat "$work/program1.log")"
page_ok() { api / | head -1 | grep -qx 200; }
check "its page answers on the loopback port" page_ok
# The install folder is writable for its user, so the state lives beside
# the program (which is inside the user's profile), not in .valtrune.
check "state folder beside the program (log says so)" \
  grep -qF "manager ready: stateDir=$inst_w " "$inst/brindlex-startup.log"
check "no state folder .valtrune in the profile" test ! -e "$(unix "$prof")/.valtrune"
st=$(status_json)
check "the program reads the installer's autostart value as its own" test "$(js 'd["settings"]["autostart"]' <<<"$st")" = True

# Its registrations, so the uninstaller has them to remove; a download
# folder outside the program's; one download that finishes now and one slow
# one that is still running when the upgrade comes.
api /api/setdefault '{}' >/dev/null
check "make-default wrote the associations" \
  test "$(regval 'HKCU\Software\Classes\brindlex\shell\open\command' '(Default)')" = "\"$inst_w\\Brindlex.exe\" \"%1\""
api /api/settings '{"downloadDir":"C:\\dl","speedLimitKB":0}' >/dev/null
api /api/add '{"urls":"http://127.0.0.1:18181/small.bin"}' >/dev/null
dl=$(unix 'C:\dl')
wait_for 60 test -f "$dl/small.bin" || die "small.bin was not downloaded"
api /api/settings '{"speedLimitKB":150}' >/dev/null
api /api/add '{"urls":"http://127.0.0.1:18181/big.bin\nhttp://127.0.0.1:18181/missing.bin"}' >/dev/null
running_big() { status_json | js '[t for t in d["tasks"] if t["filename"]=="big.bin" and t["status"]=="downloading" and t["downloaded"]>0] != []' | grep -qx True; }
wait_for 60 running_big || die "big.bin is not downloading"
st=$(status_json)
before=$(js '" ".join(sorted(t["id"] for t in d["tasks"]))' <<<"$st")
got_before=$(js '[t["downloaded"] for t in d["tasks"] if t["filename"]=="big.bin"][0]' <<<"$st")
check "three tasks before the upgrade" test "$(wc -w <<<"$before")" -eq 3

# ---- upgrade over itself while it runs
w "$setup" /S
check "silent upgrade ends with status 0" test $? -eq 0
check "the running copy was asked to quit through its route" \
  grep -q "/api/quit received" "$inst/brindlex-startup.log"
check "the upgrade started it again" wait_for 60 answers
starts=$(grep -c "^.*start: Brindlex" "$inst/brindlex-startup.log")
check "it is a new process ($starts starts in the log)" test "$starts" -ge 2
st=$(status_json)
after=$(js '" ".join(sorted(t["id"] for t in d["tasks"]))' <<<"$st")
check "no task lost in the upgrade" test "$after" = "$before"
# A restart leaves an interrupted download paused, with the progress the
# program saved on its way out.
got_after=$(js '[t["downloaded"] for t in d["tasks"] if t["filename"]=="big.bin"][0]' <<<"$st")
check "the interrupted download kept its progress ($got_before, then $got_after bytes)" \
  test "$got_after" -ge "$got_before"
big_id=$(js '[t["id"] for t in d["tasks"] if t["filename"]=="big.bin"][0]' <<<"$st")
check "desktop shortcut kept" test -f "$desktop"
check "autostart kept" test "$(regval "$runkey" Brindlex)" = "\"$inst_w\\Brindlex.exe\""
api /api/settings '{"speedLimitKB":0}' >/dev/null
api /api/resume "{\"id\":\"$big_id\"}" >/dev/null
done_big() { status_json | js '[t["status"] for t in d["tasks"] if t["filename"]=="big.bin"]' | grep -q "'done'"; }
check "the interrupted download finishes after the upgrade" wait_for 120 done_big
check "and its file is whole" cmp -s "$work/www/big.bin" "$dl/big.bin"

# ---- silent uninstall: closes the program, keeps the state folder
w "$inst_w\\Uninstall.exe" /S
gone() { [ ! -e "$inst/Uninstall.exe" ] && ! haskey "$ukey"; }
check "the uninstaller finishes" wait_for 60 gone
check_not "the program was closed" answers
left=$(cd "$inst" 2>/dev/null && ls -A | sort | tr '\n' ' ')
echo "     left in the install folder: $left"
only_state() {
  for f in $left; do
    case "$f" in
      valtrune-state.json|valtrune.lock|brindlex-startup.log|torrents|gui-window.json|webview2) ;;
      *) echo "     not state: $f"; return 1 ;;
    esac
  done
  [ -f "$inst/valtrune-state.json" ]
}
check "only the state folder's own files remain" only_state
check "the state still holds every task" bash -c "for id in $before; do grep -q \"\$id\" '$inst/valtrune-state.json' || exit 1; done"
check "Start-menu shortcut removed" test ! -e "$startmenu"
check "desktop shortcut removed" test ! -e "$desktop"
check_not "uninstall entry removed" haskey "$ukey"
check "autostart value removed" test -z "$(regval "$runkey" Brindlex)"
for k in 'Software\Classes\magnet' 'Software\Classes\brindlex' 'Software\Classes\Brindlex.torrent'; do
  check_not "association $k removed" haskey "HKCU\\$k"
done
check ".torrent no longer names the program" test -z "$(regval 'HKCU\Software\Classes\.torrent' '(Default)')"
check "downloads untouched" bash -c "cmp -s '$work/www/big.bin' '$dl/big.bin' && cmp -s '$work/www/small.bin' '$dl/small.bin'"

# ---- install again over the kept state, then remove everything but downloads
w "$setup" /S
check "reinstall over the kept state" test -f "$inst/Brindlex.exe"
check "the kept state is still there" bash -c "for id in $before; do grep -q \"\$id\" '$inst/valtrune-state.json' || exit 1; done"
w "$inst_w\\Uninstall.exe" /S /DELETESTATE
check "uninstall with /DELETESTATE removes the install folder with the state" wait_for 60 test ! -e "$inst"
check "downloads still untouched" bash -c "cmp -s '$work/www/big.bin' '$dl/big.bin' && cmp -s '$work/www/small.bin' '$dl/small.bin'"

# ---- per machine, as far as Wine goes: Wine runs everything with
# administrator rights, so no elevation prompt appears.
w "$setup" /S /ALLUSERS
check "silent per-machine install ends with status 0" test $? -eq 0
pf=$(winenv ProgramW6432)
pinst_w="$pf\\Brindlex"; pinst=$(unix "$pinst_w")
mkey='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brindlex'
check "per machine: into Program Files" cmp -s "$build/Brindlex.exe" "$pinst/Brindlex.exe"
check "per machine: uninstall entry in HKLM" test "$(regval "$mkey" UninstallString)" = "\"$pinst_w\\Uninstall.exe\""
check_not "per machine: no per-user entry" haskey "$ukey"
pstart=$(unix "$(winenv ProgramData)\\Microsoft\\Windows\\Start Menu\\Programs")/Brindlex.lnk
check "per machine: Start-menu shortcut for all users" test -f "$pstart"
# Wine lets every program write to Program Files, so the rule keeps the
# state beside the program here too (on Windows it goes to the profile).
wine "$pinst_w\\Brindlex.exe" >"$work/program2.log" 2>&1 </dev/null &
check "per machine: the installed program answers" wait_for 60 answers
check "per machine: state where the rule puts it (a writable folder: beside the program)" \
  grep -qF "manager ready: stateDir=$pinst_w " "$pinst/brindlex-startup.log"
# Registrations that name another program are not the uninstaller's to remove.
w reg add 'HKCU\Software\Classes\magnet\shell\open\command' /ve /d '"C:\other\client.exe" "%1"' /f >/dev/null
w reg add 'HKCU\Software\Classes\.torrent' /ve /d 'Other.torrent' /f >/dev/null
w "$pinst_w\\Uninstall.exe" /S /DELETESTATE
pgone() { [ ! -e "$pinst" ] && ! haskey "$mkey"; }
check "per machine: uninstall closes the program, removes files, state and entry" wait_for 60 pgone
check_not "per machine: the program was closed" answers
check "per machine: shortcut removed" test ! -e "$pstart"
check "another program's magnet handler kept" \
  test "$(regval 'HKCU\Software\Classes\magnet\shell\open\command' '(Default)')" = '"C:\other\client.exe" "%1"'
check "another program's .torrent class kept" test "$(regval 'HKCU\Software\Classes\.torrent' '(Default)')" = "Other.torrent"
