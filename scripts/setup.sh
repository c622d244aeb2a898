#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian bookworm machine.
# Idempotent: when every package is present it only checks and returns.
# Usage: scripts/setup.sh [bench]   ("bench" adds the benchmark competitors)
set -euo pipefail

packages=(
  cmake make g++ git python3 pkg-config
  googletest libbenchmark-dev zlib1g-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev
  binutils-mingw-w64-i686 libz-mingw-w64-dev liblzma-dev libsodium-dev minisign dpkg-dev
  libsystemd-dev systemd python3-prometheus-client
  autoconf automake libtool
  wine wine32:i386 wine64 fonts-wine xvfb xauth imagemagick
)
if [ "${1:-}" = bench ]; then
  packages+=(nginx-light xdelta3 bsdiff zstd time dpkg-dev)
fi

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# liblzma and libsodium for MinGW, cross-built once (patch/mingw-deps.sh).
mingw_deps="$(dirname "$0")/../patch/mingw-deps.sh"
[ ${#missing[@]} -eq 0 ] && exec "$mingw_deps"

echo "setup: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
exec "$mingw_deps"
