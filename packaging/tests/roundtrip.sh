#!/usr/bin/env bash
# The packages on this machine, as root: dpkg -i of the three packages,
# what they installed (programs, units, conffiles, the system user z3k),
# both daemons started from the installed programs as the user z3k
# (without systemd: it need not run here) and stopped by SIGTERM, the
# shipped configuration refused until it is filled in, then dpkg -r
# (conffiles kept) and dpkg -P (conffiles gone). Leaves the machine as it
# found it: the user z3k is deleted again when this script made it.
#
# Usage: roundtrip.sh PACKAGE_DIR
set -euo pipefail
packages=$(realpath "$1")

if [ "$(id -u)" != 0 ]; then
  echo "roundtrip: run as root (dpkg -i)" >&2
  exit 2
fi
for p in z3k-patchd z3k-downloadd z3k-tools; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    echo "roundtrip: $p is installed already; not touching it" >&2
    exit 2
  fi
done

user_before=no
getent passwd z3k >/dev/null && user_before=yes
work=$(mktemp -d /tmp/z3k-roundtrip-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for p in z3k-patchd z3k-downloadd z3k-tools; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed\|config-files'; then
      dpkg -P "$p" >/dev/null 2>&1 || true
    fi
  done
  if [ "$user_before" = no ] && getent passwd z3k >/dev/null; then deluser --system z3k >/dev/null 2>&1 || true; fi
  if [ "$user_before" = no ] && getent group z3k >/dev/null; then delgroup --system z3k >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "--- $*"; }
check() {
  if ! eval "$1"; then
    echo "roundtrip: FAILED: $2" >&2
    exit 1
  fi
  echo "ok: $2"
}

step "dpkg -i"
dpkg -i "$packages"/z3k-patchd_*.deb "$packages"/z3k-downloadd_*.deb "$packages"/z3k-tools_*.deb
for p in z3k-patchd z3k-downloadd z3k-tools; do
  check "[ \"\$(dpkg-query -W -f='\${Status}' $p)\" = 'install ok installed' ]" "$p installed"
done
check "getent passwd z3k >/dev/null" "the system user z3k exists"
uid=$(id -u z3k)
check "[ $uid -lt 1000 ]" "z3k is a system user (uid $uid)"
check "[ \"\$(getent passwd z3k | cut -d: -f7)\" = /usr/sbin/nologin ]" "z3k has no login shell"
for f in /usr/sbin/z3k-patchd /usr/sbin/z3k-downloadd /usr/bin/z3k-mkpatch /usr/bin/z3k-applypatch \
  /usr/bin/z3k-keygen /usr/bin/z3k-sign /usr/bin/z3k-release /lib/systemd/system/z3k-patchd.service \
  /lib/systemd/system/z3k-downloadd.service /lib/systemd/system/z3k-downloadd.socket \
  /etc/z3k/patchd.conf /etc/z3k/downloadd.conf; do
  check "[ -e $f ]" "$f"
done
check "dpkg-query -W -f='\${Conffiles}' z3k-patchd | grep -q /etc/z3k/patchd.conf" "patchd.conf is a conffile"

step "the shipped configuration is refused until it is filled in"
set +e
out=$(runuser -u z3k -- /usr/sbin/z3k-patchd --config /etc/z3k/patchd.conf 2>&1)
status=$?
set -e
check "[ $status = 2 ] && grep -q -- '--version N is required' <<<\"\$out\"" "z3k-patchd: exit 2, $out"

step "z3k-patchd from the package, as z3k"
mkdir "$work/patchd"
chown z3k:z3k "$work/patchd"
runuser -u z3k -- /usr/sbin/z3k-patchd --listen 127.0.0.1 --port 0 --version 57 --download 127.0.0.1:11678 \
  --port-file "$work/patchd/port" --pid-file "$work/patchd/pid" 2>"$work/patchd.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/patchd/port" ] && break; sleep 0.05; done
check "[ -s $work/patchd/port ]" "listening on port $(cat "$work/patchd/port" 2>/dev/null)"
pid=$(cat "$work/patchd/pid")
check "[ \"\$(stat -c %U /proc/$pid)\" = z3k ]" "running as z3k (pid $pid)"
kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
check "! kill -0 $pid 2>/dev/null" "stopped by SIGTERM"
check "grep -q 'event=stop' $work/patchd.log" "its stop line: $(tail -1 "$work/patchd.log" | cut -c1-100)"
check "[ ! -e $work/patchd/pid ]" "its pid file removed"

step "z3k-downloadd from the package, as z3k"
mkdir -p "$work/releases" "$work/downloadd"
# A real patch, made by the packaged tool: the server refuses a file whose
# content is not of the kind its name says.
mkdir -p "$work/trees/57" "$work/trees/58"
head -c 100000 /dev/urandom >"$work/trees/57/game.dat"
{ cat "$work/trees/57/game.dat"; echo 58; } >"$work/trees/58/game.dat"
/usr/bin/z3k-mkpatch "$work/trees/57" "$work/trees/58" "$work/releases/57to58.z3p" >/dev/null
echo "57 58 57to58.z3p" >"$work/releases/manifest.txt"
chmod 644 "$work/releases"/*
chown z3k:z3k "$work/downloadd"
dport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
runuser -u z3k -- /usr/sbin/z3k-downloadd --releases "$work/releases" --listen 127.0.0.1 --port "$dport" \
  --pid-file "$work/downloadd/pid" 2>"$work/downloadd.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/downloadd/pid" ] && break; sleep 0.05; done
pid=$(cat "$work/downloadd/pid")
check "[ \"\$(stat -c %U /proc/$pid)\" = z3k ]" "running as z3k (pid $pid)"
ready=$(python3 -c "
import socket
s = socket.create_connection(('127.0.0.1', $dport), 5)
print(s.recv(1)[0])")
check "[ '$ready' = 1 ]" "a connection gets the ready byte"
kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
check "! kill -0 $pid 2>/dev/null" "stopped by SIGTERM"

step "dpkg -r"
dpkg -r z3k-patchd z3k-downloadd z3k-tools
for f in /usr/sbin/z3k-patchd /usr/sbin/z3k-downloadd /usr/bin/z3k-sign /lib/systemd/system/z3k-patchd.service \
  /lib/systemd/system/z3k-downloadd.socket; do
  check "[ ! -e $f ]" "$f removed"
done
check "[ -e /etc/z3k/patchd.conf ] && [ -e /etc/z3k/downloadd.conf ]" "conffiles kept"
check "[ \"\$(dpkg-query -W -f='\${Status}' z3k-patchd)\" = 'deinstall ok config-files' ]" "z3k-patchd in state config-files"

step "dpkg -P"
dpkg -P z3k-patchd z3k-downloadd
check "[ ! -e /etc/z3k/patchd.conf ] && [ ! -e /etc/z3k/downloadd.conf ]" "conffiles removed"
check "! dpkg-query -W z3k-patchd >/dev/null 2>&1 || [ -z \"\$(dpkg-query -W -f='\${Status}' z3k-patchd | grep -v not-installed)\" ]" \
  "z3k-patchd unknown to dpkg"
echo "roundtrip: the packages install, run and remove cleanly"
