#!/usr/bin/env bash
# Patch server benchmark: z3k-patchd (Release build) on one core, the load
# generator z3k-patchd-load on the other, on loopback; many simulated
# patchers ask for the version as fast as they are answered. Prints the
# answered requests per second and the latency.
#
# The server runs as an operator would run it (request log on, to a file),
# except for the reply budgets: every simulated patcher comes from
# 127.0.0.1, and together they draw more than the global budget, so both
# are raised far above what they use.
#
# Usage: bench/patchd-bench.sh [NATIVE_BUILD_DIR]   (default build/release)
# Environment: CLIENTS (1000), DURATION (10 seconds per round), ROUNDS (3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build/release}")
clients=${CLIENTS:-1000}
seconds=${DURATION:-10}
rounds=${ROUNDS:-3}

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZ3K_BENCH=ON >/dev/null
cmake --build "$build" --target z3k-patchd z3k-patchd-load -j2 >/dev/null

work=$build/bench-patchd
rm -rf "$work"
mkdir -p "$work"
ulimit -n 65536 2>/dev/null || true

server_cpu=""; load_cpu=""
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  server_cpu="taskset -c 0"; load_cpu="taskset -c 1"
fi

$server_cpu "$build/server/patchd/z3k-patchd" --listen 127.0.0.1 --port 0 --port-file "$work/port" \
  --version 57 --download dl1.example.com:11678 --download 127.0.0.2:11678 \
  --rate 4000000000 --burst 4000000000 --global-rate 4000000000 --max-peers 65536 2>"$work/patchd.log" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

echo "z3k-patchd on 127.0.0.1:$port; $clients simulated patchers; $rounds rounds of ${seconds} s"
for round in $(seq "$rounds"); do
  echo "--- round $round"
  $load_cpu "$build/bench/z3k-patchd-load" --port "$port" --clients "$clients" --seconds "$seconds" \
    --warmup 2 --version 57
done
kill -TERM $server
wait $server || true
trap - EXIT
tail -1 "$work/patchd.log"
echo "request log: $(wc -l <"$work/patchd.log") lines"
