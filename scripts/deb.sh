#!/usr/bin/env bash
# make deb: the Debian packages of the servers and tools (CPack's DEB
# generator) from the Release build, into BUILD/release/packages, then
# checked without installing them (packaging/tests/check-deb.sh).
# Usage: scripts/deb.sh [BUILD_DIR]   (default build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build=$top/$build ;; esac
release=$build/release

rm -rf "$release/packages"
(cd "$release" && cpack -G DEB >/dev/null)
ls -l "$release/packages"/*.deb
"$top/packaging/tests/check-deb.sh" "$release/packages" "$release/packages-check"
