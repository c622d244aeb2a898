#!/usr/bin/env bash
# Patch engine benchmark: real version pairs of Debian packages (the two
# newest versions the archive holds of each), our z3k-mkpatch/z3k-applypatch
# against xdelta3 -9 -S lzma, bsdiff and zstd -19 --patch-from, side by side.
# The competitors work on one tar of each tree (same order, same metadata);
# ours works on the trees themselves, as it does in use.
# Usage: scripts/bench-patch.sh [BUILD_DIR]       (default: build)
#   Z3K_TOOLS=DIR   use z3k-mkpatch/z3k-applypatch from DIR instead of
#                   building BUILD_DIR/release
#   PKGS="a b ..."  the packages (default below)
# Writes BUILD_DIR/bench-patch/results.md (Markdown tables) and results.csv.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
case "$build" in /*) ;; *) build=$top/$build ;; esac
work=$build/bench-patch
PKGS=${PKGS:-"libc6 libssl3 openssl libpython3.11 python3.11-minimal tzdata"}
runs=3

"$top/scripts/setup.sh" bench
if [ -n "${Z3K_TOOLS:-}" ]; then
  tools=$Z3K_TOOLS
else
  cmake -S "$top" -B "$build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build/release" --target z3k-mkpatch z3k-applypatch -j2 >/dev/null
  tools=$build/release/tools
fi
mk=$tools/z3k-mkpatch
ap=$tools/z3k-applypatch
timer=/usr/bin/time

mkdir -p "$work/debs" "$work/pairs" "$work/out"
# apt-get download runs as the invoking user; let _apt read and write there.
chmod 777 "$work/debs" 2>/dev/null || true

# ---- Corpus: the two newest versions of each package, unpacked.
: > "$work/versions.txt"
for p in $PKGS; do
  vers=$(apt-cache madison "$p" | awk -F'|' '$3 ~ /(amd64|all) Packages/ {gsub(/ /,"",$2); print $2}' \
         | sort -uV | tail -2)
  [ "$(echo "$vers" | wc -l)" = 2 ] || { echo "bench: $p has fewer than two versions" >&2; exit 1; }
  old=$(echo "$vers" | head -1); new=$(echo "$vers" | tail -1)
  echo "$p $old $new" >> "$work/versions.txt"
  d=$work/pairs/$p
  if [ ! -f "$d/.done-$old-$new" ]; then
    rm -rf "$d" && mkdir -p "$d"
    for v in "$old" "$new"; do
      (cd "$work/debs" && apt-get download -qq "$p=$v" 2>/dev/null)
    done
    dpkg-deb -x "$work/debs/${p}_${old#*:}_"*.deb "$d/old"
    dpkg-deb -x "$work/debs/${p}_${new#*:}_"*.deb "$d/new"
    for s in old new; do
      tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$d/$s" -cf "$d/$s.tar" .
    done
    touch "$d/.done-$old-$new"
  fi
done

# Median of three numbers.
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
# Runs a command under GNU time; prints "wall cpu maxrss_kb".
measure() {
  local out
  out=$($timer -f '%e %U %S %M' "$@" 2>&1 >/dev/null | tail -1)
  echo "$out" | awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}'
}
# Sum of the sizes of the regular files under a folder.
treebytes() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
# A listing of the regular files with their hashes, to compare two trees.
listing() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

echo "pair,tool,patch_bytes,make_wall_s,make_cpu_s,apply_wall_s,apply_cpu_s,apply_peak_kb,new_bytes" > "$work/results.csv"
for p in $PKGS; do
  d=$work/pairs/$p
  o=$work/out/$p
  rm -rf "$o" && mkdir -p "$o"
  newbytes=$(treebytes "$d/new")
  tools_run="z3k zstd bsdiff xdelta3"
  for t in $tools_run; do
    case $t in
      z3k) make=("$mk" "$d/old" "$d/new" "$o/p.z3k"); patch=$o/p.z3k ;;
      zstd) make=(zstd -q -f -19 --single-thread --patch-from="$d/old.tar" "$d/new.tar" -o "$o/p.zst"); patch=$o/p.zst ;;
      bsdiff) make=(bsdiff "$d/old.tar" "$d/new.tar" "$o/p.bsd"); patch=$o/p.bsd ;;
      xdelta3) make=(xdelta3 -f -9 -S lzma -e -s "$d/old.tar" "$d/new.tar" "$o/p.xd3"); patch=$o/p.xd3 ;;
    esac
    read -r mwall mcpu _ < <(measure "${make[@]}")
    walls=(); cpus=(); rsss=()
    for i in $(seq $runs); do
      case $t in
        z3k) rm -rf "$o/apply" && cp -a "$d/old" "$o/apply" && sync
             cmd=("$ap" "$patch" "$o/apply") ;;
        zstd) cmd=(zstd -q -f -d --patch-from="$d/old.tar" "$patch" -o "$o/out.tar") ;;
        bsdiff) cmd=(bspatch "$d/old.tar" "$o/out.tar" "$patch") ;;
        xdelta3) cmd=(xdelta3 -f -d -s "$d/old.tar" "$patch" "$o/out.tar") ;;
      esac
      read -r w c r < <(measure "${cmd[@]}")
      walls+=("$w"); cpus+=("$c"); rsss+=("$r")
      if [ "$t" = z3k ]; then
        [ "$(listing "$o/apply")" = "$(listing "$d/new")" ] || { echo "bench: $p: z3k result differs" >&2; exit 1; }
      else
        cmp -s "$o/out.tar" "$d/new.tar" || { echo "bench: $p: $t result differs" >&2; exit 1; }
      fi
    done
    echo "$p,$t,$(stat -c %s "$patch"),$mwall,$mcpu,$(median "${walls[@]}"),$(median "${cpus[@]}"),$(median "${rsss[@]}"),$newbytes" \
      >> "$work/results.csv"
    echo "bench: $p $t done" >&2
  done
done

# ---- Tables.
python3 - "$work/results.csv" "$work/versions.txt" > "$work/results.md" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
versions = {l.split()[0]: l.split()[1:] for l in open(sys.argv[2])}
tools = ["z3k", "xdelta3", "bsdiff", "zstd"]
names = {"z3k": "Z3K", "xdelta3": "xdelta3 -9 -S lzma", "bsdiff": "bsdiff", "zstd": "zstd -19 --patch-from"}
pairs = list(dict.fromkeys(r["pair"] for r in rows))
get = {(r["pair"], r["tool"]): r for r in rows}
def table(title, fn, total, fmt):
    print(f"\n**{title}**\n")
    print("| pair | new MB | " + " | ".join(names[t] for t in tools) + " |")
    print("|---|---:|" + "---:|" * len(tools))
    for p in pairs:
        nb = int(get[(p, "z3k")]["new_bytes"])
        o, n = versions[p]
        print(f"| {p} {o} → {n} | {nb/1e6:.1f} | " + " | ".join(fmt(fn(get[(p, t)])) for t in tools) + " |")
    nb = sum(int(get[(p, "z3k")]["new_bytes"]) for p in pairs)
    print(f"| **total** | {nb/1e6:.1f} | " + " | ".join("**" + fmt(total(t)) + "**" for t in tools) + " |")
S = lambda t, k: sum(float(get[(p, t)][k]) for p in pairs)
table("Patch bytes", lambda r: int(r["patch_bytes"]), lambda t: int(S(t, "patch_bytes")), lambda v: f"{v:,}")
table("Time to make, s (wall; CPU in brackets)", lambda r: (float(r["make_wall_s"]), float(r["make_cpu_s"])),
      lambda t: (S(t, "make_wall_s"), S(t, "make_cpu_s")), lambda v: f"{v[0]:.2f} ({v[1]:.2f})")
table("Time to apply, s, median of 3 (wall; CPU in brackets)", lambda r: (float(r["apply_wall_s"]), float(r["apply_cpu_s"])),
      lambda t: (S(t, "apply_wall_s"), S(t, "apply_cpu_s")), lambda v: f"{v[0]:.3f} ({v[1]:.3f})")
nbt = sum(int(get[(p, "z3k")]["new_bytes"]) for p in pairs)
table("Apply speed, MB of new data per wall second", lambda r: int(r["new_bytes"]) / 1e6 / max(float(r["apply_wall_s"]), 0.005),
      lambda t: nbt / 1e6 / max(S(t, "apply_wall_s"), 0.005), lambda v: f"{v:.0f}")
table("Peak apply memory, MB (max RSS, median of 3)", lambda r: int(r["apply_peak_kb"]) / 1024,
      lambda t: max(int(get[(p, t)]["apply_peak_kb"]) for p in pairs) / 1024, lambda v: f"{v:.1f}")
print("\n(Peak memory total: the largest of the pairs.)")
PY
cat "$work/results.md"
