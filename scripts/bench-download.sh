#!/usr/bin/env bash
# Download benchmark: N concurrent downloads of one file on loopback from
# z3k-downloadd (Z3K download protocol) and, in the same run, from nginx
# (HTTP, sendfile on), by the same load generator; prints both aggregate
# throughputs and their ratio. With a Windows build, also times the real
# client's paced download (one read of at most 2500 bytes per 10 ms) under
# Wine against its bound of 250 kB/s.
#
# Usage: scripts/bench-download.sh [NATIVE_BUILD_DIR]   (default build/release)
# Environment: CLIENTS (1000), SIZE_MB (4), ROUNDS (3),
#              WIN_BUILD (a Windows build dir with download-scenario.exe; none: skip the paced figure)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build/release}")
clients=${CLIENTS:-1000}
size_mb=${SIZE_MB:-4}
rounds=${ROUNDS:-3}

"$top/scripts/setup.sh" bench
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZ3K_BENCH=ON >/dev/null
cmake --build "$build" --target z3k-downloadd z3k-download-load -j2 >/dev/null

work=$build/bench-download
rm -rf "$work"
mkdir -p "$work/releases" "$work/nginx"
chmod 755 "$work" "$work/releases"
head -c $((size_mb * 1048576)) /dev/urandom >"$work/releases/57to58.z3p"
head -c 2500000 /dev/urandom >"$work/releases/paced.z3p"
chmod 644 "$work/releases/"*
printf '57 58 57to58.z3p\n100 101 paced.z3p\n' >"$work/releases/manifest.txt"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench-download: nothing listens on $1" >&2
  return 1
}

z3k_port=$(free_port)
http_port=$(free_port)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

"$build/server/downloadd/z3k-downloadd" --releases "$work/releases" --listen 127.0.0.1 --port "$z3k_port" \
  --max-connections 20000 --max-per-address 20000 --backlog 4096 --quiet 2>"$work/z3k-downloadd.log" &
pids+=($!)

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 20000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  server {
    listen 127.0.0.1:$http_port backlog=4096;
    root $work/releases;
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$z3k_port"
wait_port "$http_port"

load=$build/bench/z3k-download-load
echo "file: $size_mb MiB, clients: $clients, rounds: $rounds, cores: $(nproc), nginx $(nginx -v 2>&1 | sed 's/.*\///')"
z3k_all=() http_all=()
for round in $(seq "$rounds"); do
  z=$("$load" --protocol z3k --port "$z3k_port" --clients "$clients" --version 57)
  h=$("$load" --protocol http --port "$http_port" --clients "$clients" --path /57to58.z3p)
  echo "round $round: $z"
  echo "round $round: $h"
  z3k_all+=("$(sed 's/.*MBps=//' <<<"$z")")
  http_all+=("$(sed 's/.*MBps=//' <<<"$h")")
done
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
zm=$(median "${z3k_all[@]}")
hm=$(median "${http_all[@]}")
echo "median: z3k-downloadd $zm MB/s, nginx $hm MB/s, ratio $(python3 -c "print(f'{$zm / $hm:.2f}')")"

if [ -n "${WIN_BUILD:-}" ] && [ -f "$WIN_BUILD/download/download-scenario.exe" ]; then
  install=$work/install
  mkdir -p "$install"
  start=$(date +%s.%N)
  (cd "$install" && "$top/scripts/wine-session" "$top/tests/harness/wine-run" \
    "$WIN_BUILD/download/download-scenario.exe" 127.0.0.1 "$z3k_port" 100 >/dev/null 2>&1) || true
  grep -q '^FileComplete=1' "$install/result.txt" || { echo "paced client: download failed" >&2; exit 1; }
  # The Wine session's own start-up is timed apart and taken off.
  start0=$(date +%s.%N)
  "$top/scripts/wine-session" true >/dev/null 2>&1
  end0=$(date +%s.%N)
  python3 - "$start" "$start0" "$end0" <<'PY'
import sys
start, end, s0, e0 = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[2]), float(sys.argv[3])
seconds = (end - start) - (e0 - s0)
rate = 2500000 / seconds / 1000
print(f"paced client (Wine): 2500000 bytes in {seconds:.2f} s = {rate:.0f} kB/s, {rate / 250 * 100:.0f} % of its 250 kB/s bound")
PY
fi
