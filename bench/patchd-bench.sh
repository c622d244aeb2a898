#!/usr/bin/env bash
# Patch server benchmark, on loopback, in one run:
#
# 1. Throughput: many simulated patchers (z3k-patchd-load) ask for the
#    version as fast as they are answered, against
#      - the UDP floor (z3k-udp-floor: the same datagrams, no engine), 1 thread
#      - the UDP floor, THREADS threads
#      - z3k-patchd --threads 1
#      - z3k-patchd --threads THREADS
#    ROUNDS rounds each; prints every round and the medians.
# 2. Spread: CLIENTS simulated patchers ask once each (as players' patchers
#    do at start) a z3k-patchd that lists two z3k-downloadd on loopback,
#    first with equal weights, then 3 to 1, and connect to the first server
#    of their reply (the one a patcher uses) for its ready byte; prints the
#    spread as the patchers saw it, as z3k-patchd counted it, and the
#    connections each z3k-downloadd accepted (its metrics).
#
# z3k-patchd runs as an operator would run it (request log on, to a file),
# except for the reply budgets: every simulated patcher comes from
# 127.0.0.1, and together they draw more than the global budget, so both
# are raised far above what they use. Nothing is pinned to a core: the
# load generator and the server share the machine's cores as they come.
#
# Usage: bench/patchd-bench.sh [NATIVE_BUILD_DIR]   (default build/release)
# Environment: CLIENTS (1000), DURATION (10 seconds per round), ROUNDS (3),
#              THREADS (the number of cores)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build/release}")
clients=${CLIENTS:-1000}
seconds=${DURATION:-10}
rounds=${ROUNDS:-3}
threads=${THREADS:-$(nproc)}

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZ3K_BENCH=ON >/dev/null
cmake --build "$build" --target z3k-patchd z3k-patchd-load z3k-udp-floor z3k-downloadd -j2 >/dev/null

work=$build/bench-patchd
rm -rf "$work"
mkdir -p "$work"
ulimit -n 65536 2>/dev/null || true

patchd=$build/server/patchd/z3k-patchd
load=$build/bench/z3k-patchd-load
server=""
trap '[ -n "$server" ] && kill $server 2>/dev/null || true' EXIT

# start NAME PROGRAM FLAGS...: a server whose port lands in $work/port
start() {
  local name=$1
  shift
  rm -f "$work/port"
  "$@" --port-file "$work/port" 2>"$work/$name.log" &
  server=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(cat "$work/port")
}

stop() {
  kill -TERM "$server"
  wait "$server" || true
  server=""
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

raised=(--rate 4000000000 --burst 4000000000 --global-rate 4000000000 --max-peers 65536)
configs=(
  "floor-1|UDP floor, 1 thread|$build/bench/z3k-udp-floor --threads 1"
  "floor-$threads|UDP floor, $threads threads|$build/bench/z3k-udp-floor --threads $threads"
  "patchd-1|z3k-patchd --threads 1|$patchd --threads 1 ${raised[*]}"
  "patchd-$threads|z3k-patchd --threads $threads|$patchd --threads $threads ${raised[*]}"
)
common=(--listen 127.0.0.1 --port 0 --version 57 --download dl1.example.com:11678 --download 127.0.0.2:11678)
floor_common=(--port 0 --version 57 --download dl1.example.com:11678 --download 127.0.0.2:11678)

echo "== throughput: $clients simulated patchers, $rounds rounds of ${seconds} s, $(nproc) cores," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
# Round by round, each configuration in turn: a change in the machine's
# other load falls on all of them alike.
declare -A figures cpu
for round in $(seq "$rounds"); do
  for config in "${configs[@]}"; do
    IFS='|' read -r name label command <<<"$config"
    # shellcheck disable=SC2086
    case $name in
      floor-*) start "$name" $command "${floor_common[@]}" ;;
      *) start "$name" $command "${common[@]}" ;;
    esac
    out=$("$load" --port "$port" --clients "$clients" --seconds "$seconds" --warmup 2 --version 57 \
      --server-pid "$server")
    stop
    echo "round $round, $label: $(grep -E '^answered|^latency|^server CPU' <<<"$out" | tr '\n' ' ')"
    figures[$name]+="$(sed -n 's/^answered [0-9]* requests: \([0-9]*\) per second.*/\1/p' <<<"$out") "
    cpu[$name]+="$(sed -n 's/^server CPU: .*cores, \([0-9.]*\) us per.*/\1/p' <<<"$out") "
  done
done
summary=()
for config in "${configs[@]}"; do
  IFS='|' read -r name label command <<<"$config"
  # shellcheck disable=SC2086
  summary+=("$label: median $(median ${figures[$name]}) answered requests per second (rounds: ${figures[$name]% }); server CPU per request, median $(median ${cpu[$name]}) us (rounds: ${cpu[$name]% })")
done
echo "== medians"
printf '%s\n' "${summary[@]}"

echo "== spread: $clients simulated patchers ask once each, z3k-patchd --threads $threads, two z3k-downloadd"
mkdir -p "$work/releases"
head -c 100000 /dev/urandom >"$work/releases/57to58.z3p"
echo "57 58 57to58.z3p" >"$work/releases/manifest.txt"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
downloadd=()
dl_ports=()
for i in 1 2; do
  p=$(free_port)
  "$build/server/downloadd/z3k-downloadd" --releases "$work/releases" --listen 127.0.0.1 --port "$p" --quiet \
    --max-per-address 100000 --max-connections 20000 --metrics-file "$work/dl$i.prom" --metrics-interval 1 \
    2>"$work/dl$i.log" &
  downloadd+=($!)
  dl_ports+=("$p")
done
trap '[ -n "$server" ] && kill $server 2>/dev/null || true; kill ${downloadd[*]} 2>/dev/null || true' EXIT
sleep 0.5
accepted() { sed -n 's/^z3k_downloadd_connections_total //p' "$work/dl$1.prom"; }
for weights in "1 1" "3 1"; do
  read -r wa wb <<<"$weights"
  before1=$(accepted 1)
  before2=$(accepted 2)
  start "spread-$wa-$wb" "$patchd" --threads "$threads" "${raised[@]}" --listen 127.0.0.1 --port 0 --version 57 \
    --download "127.0.0.1:${dl_ports[0]}@$wa" --download "127.0.0.1:${dl_ports[1]}@$wb" \
    --metrics-file "$work/spread.prom" --metrics-interval 1
  echo "--- weights $wa and $wb"
  "$load" --port "$port" --clients "$clients" --seconds 20 --version 57 --once --connect | grep -v '^latency'
  stop
  sleep 1.2
  echo "z3k-patchd's own count: $(grep '^z3k_patchd_replies_by_first_server_total' "$work/spread.prom" | tr '\n' ' ')"
  echo "connections accepted: z3k-downloadd 1 (127.0.0.1:${dl_ports[0]}) $(( $(accepted 1) - before1 ))," \
    "z3k-downloadd 2 (127.0.0.1:${dl_ports[1]}) $(( $(accepted 2) - before2 ))"
done
kill -TERM "${downloadd[@]}"
kill -TERM "${downloadd[@]}" 2>/dev/null || true
wait "${downloadd[@]}" 2>/dev/null || true
