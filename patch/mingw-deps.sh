#!/usr/bin/env bash
# Cross-builds the libraries of the patch engine and the signing module for
# the 32-bit MinGW build, as static libraries under build/deps/i686-w64-mingw32:
# liblzma (Debian's xz-utils source package) and libsodium (Debian's libsodium
# source package). Called by scripts/setup.sh.
# Idempotent: returns at once when each library of its version is there (one
# stamp file per package). build/deps may be shared by several worktrees: one
# build at a time holds a lock on it.
# Usage: patch/mingw-deps.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
case "$build" in /*) ;; *) build=$top/$build ;; esac
prefix=$build/deps/i686-w64-mingw32
work=$build/deps/src

xz_want=${Z3K_XZ_VERSION:-5.4.1-1+deb12u1}
sodium_want=${Z3K_SODIUM_VERSION:-1.0.18-1+deb12u1}

built() {  # package version library: true when that version is in place
  [ -f "$prefix/.$1-$2" ] && [ -f "$prefix/lib/$3" ]
}
built xz-utils "$xz_want" liblzma.a && built libsodium "$sodium_want" libsodium.a && exit 0

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi

mkdir -p "$prefix" "$work"
exec 9>"$build/deps/.lock"
flock 9

# Source packages come from the main archive: add a deb-src entry beside the
# machine's own deb entry for bookworm when there is none.
ensure_deb_src() {  # package version
  apt-cache showsrc "$1" 2>/dev/null | grep -q "^Version: $2\$" && return 0
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    local uri
    uri=$(awk 'BEGIN{RS="";FS="\n"} /Types:[^\n]*deb/ && /Suites:[^\n]*bookworm( |$|\n)/ && !/security/ {
             for (i=1;i<=NF;i++) if ($i ~ /^URIs:/) { sub(/^URIs: */,"",$i); print $i; exit } }' \
          /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
    if [ -z "$uri" ]; then
      uri=$(awk '$1=="deb" && $3=="bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
    fi
    [ -n "$uri" ] || { echo "mingw-deps: no bookworm entry in the apt sources" >&2; exit 1; }
    printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$uri" \
      | $sudo tee /etc/apt/sources.list.d/z3k-deb-src.sources >/dev/null
  fi
  $sudo apt-get update -qq
}

# The archive may have moved on from the version named: print the one it
# serves then (same upstream release within bookworm).
served_version() {  # package version
  if apt-cache showsrc "$1" 2>/dev/null | grep -q "^Version: $2\$"; then
    echo "$2"
    return
  fi
  local served
  served=$(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2; exit}')
  if [ -n "$served" ]; then
    echo "mingw-deps: $1 $2 is not served; building $served" >&2
    echo "$served"
  else
    echo "$2"
  fi
}

# Unpacks the source package into $work/PACKAGE/src.
unpack() {  # package version
  rm -rf "${work:?}/$1" && mkdir -p "$work/$1"
  (cd "$work/$1" && apt-get source -qq --download-only "$1=$2" >/dev/null 2>&1 \
     && dpkg-source -x --no-check "${1}_${2#*:}.dsc" src >/dev/null 2>&1) \
    || (cd "$work/$1" && apt-get source -qq "$1=$2" >/dev/null && mv "$(ls -d */ | head -1)" src)
}

if ! built xz-utils "$xz_want" liblzma.a; then
  ensure_deb_src xz-utils "$xz_want"
  xz_want=$(served_version xz-utils "$xz_want")
  if ! built xz-utils "$xz_want" liblzma.a; then
    unpack xz-utils "$xz_want"
    (cd "$work/xz-utils/src"
     ./configure -q --host=i686-w64-mingw32 --prefix="$prefix" \
       CC=i686-w64-mingw32-gcc-posix CFLAGS=-O2 \
       --enable-static --disable-shared --disable-threads --disable-nls \
       --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
       --disable-lzma-links --disable-scripts --disable-doc >/dev/null
     make -s -j2 -C src/liblzma >/dev/null
     make -s -C src/liblzma install >/dev/null)
    touch "$prefix/.xz-utils-$xz_want"
    echo "mingw-deps: liblzma $xz_want built for MinGW in $prefix"
  fi
fi

# libsodium: its source package holds no configure script (Debian runs
# autoreconf), so make one here. Consumers define SODIUM_STATIC. No stack
# protector, so that nothing needs MinGW's libssp beside it.
if ! built libsodium "$sodium_want" libsodium.a; then
  ensure_deb_src libsodium "$sodium_want"
  sodium_want=$(served_version libsodium "$sodium_want")
  if ! built libsodium "$sodium_want" libsodium.a; then
    unpack libsodium "$sodium_want"
    (cd "$work/libsodium/src"
     autoreconf -fi >/dev/null 2>&1
     ./configure -q --host=i686-w64-mingw32 --prefix="$prefix" \
       CC=i686-w64-mingw32-gcc-posix CFLAGS=-O2 \
       --enable-static --disable-shared --disable-ssp --disable-pie >/dev/null
     make -s -j2 -C src/libsodium >/dev/null
     make -s -C src/libsodium install >/dev/null)
    touch "$prefix/.libsodium-$sodium_want"
    echo "mingw-deps: libsodium $sodium_want built for MinGW in $prefix"
  fi
fi
