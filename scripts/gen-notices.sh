#!/usr/bin/env bash
# Regenerates THIRD-PARTY-NOTICES.txt from the copyright files of the installed
# Debian packages whose libraries the program links.
set -euo pipefail
cd "$(dirname "$0")/.."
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
  "libstdc++6:GNU C++ runtime library"
  "libgcc-s1:GCC runtime library"
)
{
  echo "Brindlex uses the following third-party software. Their licences follow."
  echo
  for entry in "${pkgs[@]}"; do
    pkg=${entry%%:*}
    name=${entry#*:}
    f=/usr/share/doc/$pkg/copyright
    [ -f "$f" ] || { echo "missing $f" >&2; exit 1; }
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
} > THIRD-PARTY-NOTICES.txt
echo "wrote THIRD-PARTY-NOTICES.txt ($(wc -c < THIRD-PARTY-NOTICES.txt) bytes)"
