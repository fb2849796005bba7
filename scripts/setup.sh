#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Brindlex need.
# Idempotent: it asks apt only for what is missing, and runs `apt-get update` only then.
#
#   scripts/setup.sh            build + run dependencies
#   scripts/setup.sh --test     also everything the test suite uses
#   scripts/setup.sh --bench    also the peers and helpers of bench/
#   scripts/setup.sh --package  also what building the Debian package needs
set -euo pipefail

want_test=0
want_bench=0
want_package=0
for a in "$@"; do
  case "$a" in
    --test) want_test=1 ;;
    --bench) want_bench=1 ;;
    --package) want_package=1 ;;
    *) echo "usage: $0 [--test] [--bench] [--package]" >&2; exit 2 ;;
  esac
done

build_pkgs=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev
  libtorrent-rasterbar-dev libboost-dev
  libcpp-httplib-dev nlohmann-json3-dev libsystemd-dev
  xdg-utils desktop-file-utils
  # the page is compressed once, at build time
  brotli gzip
)
test_pkgs=(
  googletest libgtest-dev
  nginx-light iproute2 util-linux procps
  curl python3 strace
  microsocks tinyproxy
  # a private session bus with a stand-in file chooser portal
  dbus-daemon python3-dbus python3-gi
  chromium fonts-wqy-microhei
  # the extension's tests in Firefox, driven through its Marionette protocol
  firefox-esr
  clang libclang-rt-14-dev
  # the Windows stage: MinGW-w64, Debian's sources of the libraries, Wine on a virtual display
  g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev dpkg-dev
  wine wine64 xvfb xauth
  # the Windows setup program
  nsis
  # a loopback FTP/FTPS server
  python3-pyftpdlib python3-openssl vsftpd openssl ca-certificates
  # the web servers and proxies the transfer is tested against, and the
  # libraries of proftpd (unpacked from its .deb below)
  apache2-bin lighttpd caddy h2o squid dante-server
  libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-posix3
  # a small file system without birth times, mounted from an image
  e2fsprogs
)
# dpkg-shlibdeps works out the package's library dependencies.
package_pkgs=(
  dpkg-dev
)
bench_pkgs=(
  aria2 qbittorrent-nox python3 python3-libtorrent time util-linux iproute2 linux-perf
)

pkgs=("${build_pkgs[@]}")
# The test suite builds and installs the package once.
if [ "$want_test" = 1 ]; then pkgs+=("${test_pkgs[@]}" "${package_pkgs[@]}"); fi
if [ "$want_package" = 1 ]; then pkgs+=("${package_pkgs[@]}"); fi
if [ "$want_bench" = 1 ]; then pkgs+=("${bench_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from elsewhere than Debian (with its own npm); only ask for
# Debian's when there is none at all.
if [ "$want_test" = 1 ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  # The packaged nginx and proxies start system services on install; the tests run
  # their own instances on free loopback ports, so the services are not needed.
  for svc in nginx tinyproxy microsocks qbittorrent-nox apache2 lighttpd h2o squid danted; do
    if command -v systemctl >/dev/null 2>&1; then
      "${sudo_cmd[@]}" systemctl disable --now "$svc" >/dev/null 2>&1 || true
    fi
    if command -v service >/dev/null 2>&1; then
      "${sudo_cmd[@]}" service "$svc" stop >/dev/null 2>&1 || true
    fi
  done
fi

# proftpd cannot be installed beside vsftpd (both are Debian's ftp-server):
# the tests run its binary unpacked from its .deb in a cache folder.
if [ "$want_test" = 1 ]; then
  cache="${BRINDLEX_DEB_CACHE:-$HOME/.cache/brindlex-debs}"
  if [ ! -x "$cache/proftpd/usr/sbin/proftpd" ]; then
    mkdir -p "$cache"
    (cd "$cache" && rm -f proftpd-core_*.deb && apt-get download proftpd-core >/dev/null)
    rm -rf "$cache/proftpd"
    dpkg-deb -x "$cache"/proftpd-core_*.deb "$cache/proftpd"
  fi
fi
