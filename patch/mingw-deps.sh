#!/usr/bin/env bash
# Cross-builds the compression library of the patch engine (liblzma, from
# Debian's xz-utils source package) for the 32-bit MinGW build, as a static
# library under build/deps/i686-w64-mingw32. Called by scripts/setup.sh.
# Idempotent: returns at once when the library of this version is there.
# Usage: patch/mingw-deps.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
case "$build" in /*) ;; *) build=$top/$build ;; esac
prefix=$build/deps/i686-w64-mingw32
work=$build/deps/src
pkg=xz-utils
want=${Z3K_XZ_VERSION:-5.4.1-1+deb12u1}
stamp=$prefix/.$pkg-$want

[ -f "$stamp" ] && [ -f "$prefix/lib/liblzma.a" ] && exit 0

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi

# Source packages come from the main archive: add a deb-src entry beside the
# machine's own deb entry for bookworm when there is none.
if ! apt-cache showsrc "$pkg" 2>/dev/null | grep -q "^Version: $want\$"; then
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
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
fi

# The archive may have moved on from the version named above: take the one
# it serves then (same upstream release within bookworm).
if ! apt-cache showsrc "$pkg" 2>/dev/null | grep -q "^Version: $want\$"; then
  served=$(apt-cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/ {print $2; exit}')
  if [ -n "$served" ]; then
    echo "mingw-deps: $pkg $want is not served; building $served" >&2
    want=$served
    stamp=$prefix/.$pkg-$want
    [ -f "$stamp" ] && [ -f "$prefix/lib/liblzma.a" ] && exit 0
  fi
fi

rm -rf "$work/$pkg" && mkdir -p "$work/$pkg" "$prefix"
(cd "$work/$pkg" && apt-get source -qq --download-only "$pkg=$want" >/dev/null 2>&1 \
   && dpkg-source -x --no-check "${pkg}_${want#*:}.dsc" src >/dev/null 2>&1) \
  || (cd "$work/$pkg" && apt-get source -qq "$pkg=$want" >/dev/null && mv "$(ls -d */ | head -1)" src)
cd "$work/$pkg/src"
./configure -q --host=i686-w64-mingw32 --prefix="$prefix" \
  CC=i686-w64-mingw32-gcc-posix CFLAGS=-O2 \
  --enable-static --disable-shared --disable-threads --disable-nls \
  --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
  --disable-lzma-links --disable-scripts --disable-doc >/dev/null
make -s -j2 -C src/liblzma >/dev/null
make -s -C src/liblzma install >/dev/null
touch "$stamp"
echo "mingw-deps: liblzma $want built for MinGW in $prefix"
