#!/usr/bin/env bash
# The systemd units of the packages against systemd's own checks:
# `systemd-analyze verify` must have nothing to say (it only warns, and
# exits 0, about an unknown or misspelt setting), and `systemd-analyze
# security` must rate each service's exposure at 2.0 or below (the
# sandbox: a dropped setting raises it).
#
# Usage: verify-units.sh UNIT_DIR SCRATCH [TREE]
#   UNIT_DIR  the units (*.service, *.socket)
#   SCRATCH   a folder made afresh for a root file system
#   TREE      an unpacked package (dpkg-deb -x): its programs are checked
#             as the units start them; without it, stand-ins take their
#             place (the source tree's units)
# Exit 77 (skipped) when systemd-analyze cannot run here.
set -euo pipefail
units=$1
root=$2
tree=${3:-}

if ! command -v systemd-analyze >/dev/null || ! systemd-analyze --version >/dev/null 2>&1; then
  echo "verify-units: systemd-analyze cannot run here (package systemd); skipped"
  exit 77
fi

rm -rf "$root"
mkdir -p "$root/lib/systemd/system" "$root/usr/lib/systemd/system" "$root/bin"
[ -n "$tree" ] && cp -a "$tree/." "$root/"
cp "$units"/*.service "$units"/*.socket "$root/lib/systemd/system/"
# What the units refer to beyond themselves: the system's targets and kill.
cp /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
cp /bin/kill "$root/bin/kill"
if [ -z "$tree" ]; then
  for program in $(sed -n 's/^Exec[A-Za-z]*=\([^ ]*\).*/\1/p' "$units"/*.service | sort -u); do
    if [ ! -e "$root$program" ]; then
      mkdir -p "$root$(dirname "$program")"
      cp /bin/true "$root$program"
    fi
  done
fi

names=()
for unit in "$units"/*.service "$units"/*.socket; do names+=("$(basename "$unit")"); done
failed=0
out=$(systemd-analyze verify --root="$root" "${names[@]}" 2>&1) || failed=1
if [ "$failed" = 1 ] || [ -n "$out" ]; then
  echo "verify-units: systemd-analyze verify ${names[*]}:"
  echo "$out"
  exit 1
fi
echo "systemd-analyze verify ${names[*]}: nothing to say"
for unit in "${names[@]}"; do
  case $unit in *.service) ;; *) continue ;; esac
  if ! out=$(systemd-analyze security --offline=yes --root="$root" --threshold=20 "$unit" 2>&1); then
    echo "verify-units: $unit: exposure above 2.0"
    echo "$out" | grep -E '✗|Overall'
    exit 1
  fi
  echo "$unit: $(echo "$out" | grep 'Overall exposure' | sed 's/^→ //')"
done
