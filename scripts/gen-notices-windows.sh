#!/usr/bin/env bash
# Writes the licence notices of the Windows program: the libraries linked
# statically into Brindlex.exe, from the copyright files of the Debian
# packages whose sources they were built from.
#
#   scripts/gen-notices-windows.sh OUTPUT
set -euo pipefail
out=${1:?usage: $0 OUTPUT}
known=(
  "libtorrent-rasterbar2.0:libtorrent-rasterbar (BitTorrent engine)"
  "libboost1.74-dev:Boost"
  "libcurl4:libcurl"
  "libcpp-httplib0.11:cpp-httplib"
  "nlohmann-json3-dev:nlohmann/json"
  "libz-mingw-w64:zlib"
  "mingw-w64-common:MinGW-w64 runtime"
  "gcc-mingw-w64-base:GCC runtime libraries (libstdc++, libgcc, winpthreads)"
)
{
  echo "Brindlex uses the following third-party software. Their licences follow."
  echo
  for entry in "${known[@]}"; do
    pkg=${entry%%:*}
    name=${entry#*:}
    f=/usr/share/doc/$pkg/copyright
    [ -f "$f" ] || { echo "gen-notices-windows: missing $f (install $pkg)" >&2; exit 1; }
    echo "================================================================================"
    echo "$name — from the Debian package $pkg"
    echo "================================================================================"
    if [ "$pkg" = libboost1.74-dev ]; then
      python3 - "$f" <<'PY'
import sys
paras = open(sys.argv[1], encoding="utf-8", errors="replace").read().split("\n\n")
keep = [paras[0]] + [p for p in paras[1:] if p.startswith("License:")]
print("\n\n".join(keep))
PY
    else
      cat "$f"
    fi
    echo
  done
} > "$out.tmp"
mv "$out.tmp" "$out"
