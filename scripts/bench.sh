#!/usr/bin/env bash
# make bench: every benchmark of the project, one after the other, on the
# Release build (BUILD/release, configured here with the benchmarks on).
# Usage: scripts/bench.sh [BUILD_DIR]   (default build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build=$top/$build ;; esac

cmake -S "$top" -B "$build/release" -DCMAKE_BUILD_TYPE=Release -DZ3K_BENCH=ON >/dev/null
cmake --build "$build/release" -j2

echo "== packets and the reliable transport"
"$build/release/bench/net_bench"
echo "== patch server"
"$top/bench/patchd-bench.sh" "$build/release"
echo "== patch server under attack: bytes out per byte in, log lines"
"$top/bench/patchd-reflect.sh" "$build/release"
echo "== download server against nginx"
WIN_BUILD="$build/win" "$top/scripts/bench-download.sh" "$build/release"
echo "== patch engine against xdelta3, bsdiff and zstd"
Z3K_TOOLS="$build/release/tools" "$top/scripts/bench-patch.sh" "$build"
