#!/usr/bin/env bash
# Writes the licence notices of the program from the copyright files of the
# Debian packages whose libraries it uses. One generator for both programs:
#
#   scripts/gen-notices.sh [path/to/brindlex]
#     The Linux program, into THIRD-PARTY-NOTICES.txt: the libraries it is
#     built with (some are header-only) and every shared library the built
#     program loads, found with ldd, so a library that a dependency starts to
#     pull in is not missed.
#
#   scripts/gen-notices.sh --windows OUTPUT
#     The Windows program, into OUTPUT: the libraries linked statically into
#     Brindlex.exe, from the packages whose sources they were built from.
set -euo pipefail

windows=0
if [ "${1:-}" = --windows ]; then
  windows=1
  out=$(realpath -m "${2:?usage: $0 --windows OUTPUT}")
fi
cd "$(dirname "$0")/.."

# "package:name shown in the notices", in the order written.
pkgs=()

windows_packages() {
  pkgs=(
    "libtorrent-rasterbar2.0:libtorrent-rasterbar (BitTorrent engine)"
    "libboost1.74-dev:Boost"
    "libcurl4:libcurl"
    "libcpp-httplib0.11:cpp-httplib"
    "nlohmann-json3-dev:nlohmann/json"
    "libz-mingw-w64:zlib"
    "mingw-w64-common:MinGW-w64 runtime"
    "gcc-mingw-w64-base:GCC runtime libraries (libstdc++, libgcc, winpthreads)"
  )
}

linux_packages() {
  local binary=${1:-}
  if [ -z "$binary" ]; then
    for b in build/brindlex build-test/brindlex; do
      if [ -x "$b" ]; then binary=$b; break; fi
    done
  fi
  # Known packages first, with the names the notices are looked up by.
  pkgs=(
    "libtorrent-rasterbar2.0:libtorrent-rasterbar (BitTorrent engine)"
    "libboost1.74-dev:Boost"
    "libcurl4:libcurl"
    "libssl3:OpenSSL"
    "libcpp-httplib0.11:cpp-httplib"
    "nlohmann-json3-dev:nlohmann/json"
    "libnghttp2-14:nghttp2 (HTTP/2 for libcurl)"
    "libidn2-0:libidn2 (libcurl)"
    "libpsl5:libpsl (libcurl)"
    "libssh2-1:libssh2 (libcurl)"
    "librtmp1:librtmp (libcurl)"
    "libzstd1:zstd (libcurl)"
    "libbrotli1:Brotli (libcurl, cpp-httplib)"
    "zlib1g:zlib"
    "libgssapi-krb5-2:MIT Kerberos (libcurl)"
    "libldap-2.5-0:OpenLDAP (libcurl)"
    "libsystemd0:libsystemd (D-Bus, for the desktop's folder chooser)"
    "libstdc++6:GNU C++ runtime library"
    "libgcc-s1:GCC runtime library"
  )
  declare -A seen=()
  local entry
  for entry in "${pkgs[@]}"; do seen[${entry%%:*}]=1; done

  if [ -z "$binary" ]; then
    echo "gen-notices: no built program found; only the known libraries are listed" >&2
    return
  fi
  local lib owner pkg
  while read -r lib; do
    owner=$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null || true)
    pkg=${owner%%:*}
    [ -n "$pkg" ] || { echo "no package owns $lib" >&2; exit 1; }
    case "$pkg" in
      # The C library is the system's own; sanitizer runtimes belong to test builds only.
      libc6|libasan*|libubsan*|libtsan*) continue ;;
    esac
    if [ -z "${seen[$pkg]:-}" ]; then
      seen[$pkg]=1
      pkgs+=("$pkg:$pkg (loaded by the libraries above)")
    fi
  done < <(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// {print $3}')
}

if [ $windows = 1 ]; then
  windows_packages
else
  out=THIRD-PARTY-NOTICES.txt
  linux_packages "${1:-}"
fi

{
  echo "Brindlex uses the following third-party software. Their licences follow."
  echo
  for entry in "${pkgs[@]}"; do
    pkg=${entry%%:*}
    name=${entry#*:}
    f=/usr/share/doc/$pkg/copyright
    [ -f "$f" ] || { echo "gen-notices: missing $f (install $pkg)" >&2; exit 1; }
    echo "================================================================================"
    echo "$name — from the Debian package $pkg"
    echo "================================================================================"
    if [ "$pkg" = libboost1.74-dev ]; then
      # Boost's file lists run to two megabytes; the header and the licence
      # texts themselves are what the notice needs.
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
echo "wrote $out ($(wc -c < "$out") bytes, ${#pkgs[@]} packages)"
