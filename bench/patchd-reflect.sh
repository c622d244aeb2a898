#!/usr/bin/env bash
# Patch server under attack, on loopback: how many bytes z3k-patchd sends to
# sources that never acknowledge (bytes out per byte in), and how much it
# logs when one port repeats one request. The server runs with its default
# budgets, as an operator would run it, one fresh server per shape:
#
#   reflection, 1 download server:   500 ports, one request each
#   reflection, 20 download servers: 40 ports, one request each (the reply
#                                    near its 1024-byte limit)
#   log flood:                       200,000 copies of one request from one port
#
# Usage: bench/patchd-reflect.sh [NATIVE_BUILD_DIR]   (default build/release)
# Environment: PATCHD (the server to measure; default the build's),
#              LISTEN (seconds to listen after the last request, 8)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build/release}")
listen=${LISTEN:-8}

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZ3K_BENCH=ON >/dev/null
cmake --build "$build" --target z3k-patchd z3k-patchd-reflect -j2 >/dev/null
patchd=${PATCHD:-$build/server/patchd/z3k-patchd}
probe=$build/bench/z3k-patchd-reflect

work=$build/bench-patchd-reflect
rm -rf "$work"
mkdir -p "$work"

# 20 download servers with 45-character names: a 1004-byte reply.
many=$work/many.conf
for i in $(seq -w 1 20); do
  echo "download dl$i.patch-mirror.eu-central.zarkhold.example:11678"
done >"$many"

server=""
trap '[ -n "$server" ] && kill $server 2>/dev/null || true' EXIT

# start NAME FLAGS...: a server whose standard error goes to $work/NAME.log
start() {
  local name=$1
  shift
  rm -f "$work/port"
  "$patchd" --listen 127.0.0.1 --port 0 --port-file "$work/port" --version 57 "$@" 2>"$work/$name.log" &
  server=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(cat "$work/port")
}

stop() {
  local name=$1
  kill -TERM "$server"
  wait "$server" || true
  server=""
  echo "server log: $(wc -l <"$work/$name.log") lines, $(wc -c <"$work/$name.log") bytes; its last line:"
  tail -1 "$work/$name.log"
}

echo "--- reflection, 1 download server, 500 ports, one request each"
start one --download 127.0.0.1:11678
"$probe" --port "$port" --ports 500 --copies 1 --seconds "$listen"
stop one

echo "--- reflection, 20 download servers, 40 ports, one request each"
start many --config "$many"
head -3 "$work/many.log" | cut -c1-200
"$probe" --port "$port" --ports 40 --copies 1 --seconds "$listen"
stop many

echo "--- log flood: 200,000 copies of one request from one port"
start flood --download 127.0.0.1:11678
"$probe" --port "$port" --ports 1 --copies 200000 --pace 70000 --seconds 3
stop flood
echo "its first lines:"
head -6 "$work/flood.log" | cut -c1-200
