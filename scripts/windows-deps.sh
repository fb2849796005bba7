#!/usr/bin/env bash
# Builds the libraries of the Windows program for MinGW-w64, statically, from
# Debian's own source packages, into a cache folder outside the repository that
# later runs reuse. Prints the prefix to use (CMake: -DBRINDLEX_MINGW_PREFIX=).
#
#   scripts/windows-deps.sh            build what is missing, print the prefix
#   BRINDLEX_MINGW_CACHE=DIR ...       cache folder (default ~/.cache/brindlex-mingw)
#   BRINDLEX_JOBS=N ...                parallel compile jobs (default 2)
#
# Debian packages nothing for MinGW beyond zlib, so libtorrent-rasterbar (with
# the Boost headers of libboost-dev, and no OpenSSL: it then hashes with the
# system's CryptoAPI), curl (TLS through Schannel) and cpp-httplib (the full
# single header; Debian's binary package ships only declarations) are built
# here. GoogleTest is built from the sources of Debian's googletest package.
#
# Re-runs are idempotent: a finished prefix is marked complete and reused as it
# is; an interrupted build starts its work folder again. Runs serialise on a lock.
set -euo pipefail

# Pinned upstream versions; the newest Debian revision of each is taken, so
# security fixes Debian publishes for the same upstream version come along.
LT_VERSION=2.0.8
CURL_VERSION=7.88.1
HTTPLIB_VERSION=0.11.4
# Raised whenever the way the libraries are built changes.
RECIPE=1

here=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$here/cmake/mingw-w64-x86_64.cmake
cache=${BRINDLEX_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brindlex-mingw}
jobs=${BRINDLEX_JOBS:-2}

say() { echo "windows-deps: $*" >&2; }
die() { echo "windows-deps: ERROR: $*" >&2; exit 1; }

gtest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null | sed 's/-.*//') ||
  die "the Debian package googletest is not installed (scripts/setup.sh --test installs it)"
key="lt${LT_VERSION}-curl${CURL_VERSION}-httplib${HTTPLIB_VERSION}-gtest${gtest_version}-r${RECIPE}"
prefix=$cache/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-windres cmake ninja dpkg-source; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh --test installs it)"
done
[ -f /usr/include/boost/version.hpp ] || die "Boost headers missing: install libboost-dev"
[ -d /usr/include/nlohmann ] || die "nlohmann/json headers missing: install nlohmann-json3-dev"
[ -f /usr/x86_64-w64-mingw32/lib/libz.a ] || die "MinGW zlib missing: install libz-mingw-w64-dev"
[ -d /usr/src/googletest/googletest ] || die "GoogleTest sources missing: install googletest"

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
# Another run may have finished the same prefix while this one waited.
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

# Source entries: add deb-src lines for the suites and mirrors the machine
# already uses, once, when apt knows no sources yet.
has_sources() { [ -n "$(apt-cache showsrc curl 2>/dev/null | grep '^Version:' || true)" ]; }
if ! has_sources; then
  say "adding Debian source entries (deb-src) for the configured suites"
  src_list=/etc/apt/sources.list.d/brindlex-deb-src.sources
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [ "$f" = "$src_list" ] && continue
    grep -q 'debian' "$f" || continue
    sed -e 's/^Types:.*$/Types: deb-src/' "$f" >>"$tmp"
    echo >>"$tmp"
  done
  # One-line entries, in the main list and in list files beside the deb822 ones.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    while read -r type rest; do
      [ "$type" = deb ] || continue
      [[ "$rest" == *debian* ]] || continue
      uris=$(awk '{for(i=1;i<=NF;i++) if($i ~ /^[a-z]+:\/\//){print $i; exit}}' <<<"$rest")
      suite=$(awk -v u="$uris" '{for(i=1;i<=NF;i++) if($i==u){print $(i+1); exit}}' <<<"$rest")
      comps=$(awk -v u="$uris" '{for(i=1;i<=NF;i++) if($i==u){for(j=i+2;j<=NF;j++) printf "%s ", $j; exit}}' <<<"$rest")
      [ -n "$uris" ] && [ -n "$suite" ] || continue
      printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' \
        "$uris" "$suite" "${comps:-main}" >>"$tmp"
    done <"$f"
  done
  [ -s "$tmp" ] || die "found no Debian apt entries to derive deb-src entries from"
  "${sudo_cmd[@]}" install -m 0644 "$tmp" "$src_list"
  rm -f "$tmp"
  "${sudo_cmd[@]}" apt-get update -q >/dev/null || die "apt-get update failed after adding $src_list"
  has_sources || die "apt still knows no source packages; check $src_list"
fi

# The newest Debian version of a source package whose upstream part is $2.
debian_version() {
  local pkg=$1 upstream=$2 best=""
  for v in $(apt-cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/{print $2}'); do
    local u=${v#*:}
    u=${u%-*}
    u=${u%+ds}
    [ "$u" = "$upstream" ] || continue
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  [ -n "$best" ] || die "Debian offers no source of $pkg $upstream (apt-cache showsrc $pkg)"
  echo "$best"
}

work=$cache/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$prefix/include"
start=$(date +%s)

cd "$work/src"
# apt fetches as its own unprivileged user _apt, which cannot write below
# root's home, where the cache lives for root; it would then fall back to
# fetching as root with a warning. Say so up front. The files are checked
# against the hashes of apt's signed index either way.
apt_opts=(-q)
if [ "$(id -u)" = 0 ]; then apt_opts+=(-o APT::Sandbox::User=root); fi
fetch() {
  local pkg=$1 ver
  ver=$(debian_version "$pkg" "$2")
  say "fetching the Debian source of $pkg $ver"
  apt-get source "${apt_opts[@]}" "$pkg=$ver" >"$work/fetch-$pkg.log" 2>&1 ||
    { tail -20 "$work/fetch-$pkg.log" >&2; die "apt-get source $pkg=$ver failed"; }
  echo "$pkg $ver" >>"$work/versions"
}
fetch libtorrent-rasterbar "$LT_VERSION"
fetch curl "$CURL_VERSION"
fetch cpp-httplib "$HTTPLIB_VERSION"

lt_src=$(find "$work/src" -maxdepth 1 -type d -name "libtorrent-rasterbar-*" | head -1)
curl_src=$(find "$work/src" -maxdepth 1 -type d -name "curl-*" | head -1)
httplib_src=$(find "$work/src" -maxdepth 1 -type d -name "cpp-httplib-*" | head -1)
[ -n "$lt_src" ] && [ -n "$curl_src" ] && [ -n "$httplib_src" ] || die "a fetched source folder is missing in $work/src"

# Header-only pieces: the full httplib.h, and the installed Boost and JSON
# headers (copied, so nothing below the host's /usr/include is searched).
install -m 0644 "$httplib_src/httplib.h" "$prefix/include/httplib.h"
cp -r /usr/include/nlohmann "$prefix/include/"
ln -s /usr/include/boost "$prefix/include/boost"

common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBRINDLEX_MINGW_PREFIX="$prefix")

build() {
  local name=$1 src=$2
  shift 2
  local bdir=$work/build-$name log=$work/build-$name.log t0
  t0=$(date +%s)
  say "building $name (log: $log)"
  if ! { cmake -S "$src" -B "$bdir" "${common[@]}" "$@" &&
         cmake --build "$bdir" -j"$jobs" &&
         cmake --install "$bdir"; } >"$log" 2>&1; then
    tail -40 "$log" >&2
    die "building $name failed; the whole log is $log"
  fi
  say "$name built in $(( $(date +%s) - t0 )) s"
}

build curl "$curl_src" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
  -DCURL_ZLIB=ON -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DPICKY_COMPILER=OFF

build libtorrent "$lt_src" \
  -Dstatic_runtime=ON -Dbuild_tests=OFF -Dbuild_examples=OFF -Dbuild_tools=OFF \
  -Dpython-bindings=OFF -Dgnutls=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_GnuTLS=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_LibGcrypt=ON \
  -DBoost_INCLUDE_DIR="$prefix/include" -DCMAKE_CXX_FLAGS="-Wa,-mbig-obj -g0"

build googletest /usr/src/googletest -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON -DBUILD_GMOCK=OFF

cp "$work/versions" "$prefix/versions.txt"
echo "built in $(( $(date +%s) - start )) s on $(date -u +%FT%TZ)" >"$prefix/.complete"
rm -rf "$work"
# Older recipes and versions are of no further use.
find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -exec rm -rf {} +
say "done in $(( $(date +%s) - start )) s: $prefix"
echo "$prefix"
