#!/usr/bin/env bash
# Patch engine benchmark: real version pairs of Debian packages (the two
# newest versions the archive holds of each), the largest x86 program Debian
# ships in two versions (chromium's), and a generated 3 GiB asset pack
# (bench/assetpack.py, from a seed); our z3k-mkpatch/z3k-applypatch against
# xdelta3 -9 -S lzma, bsdiff and zstd -19 --long=31 --patch-from, side by
# side. For the packages the competitors work on one tar of each tree (same
# order, same metadata); ours works on the trees themselves, as it does in
# use. The two large pairs are single files for everyone. A competitor gets
# at most COMPETITOR_GIB of address space and COMPETITOR_MIN minutes per run:
# past that its cell says why it did not finish (time, memory, or a file too
# large for the tool: zstd and bsdiff refuse files over 2 GB).
# Usage: scripts/bench-patch.sh [BUILD_DIR]       (default: build)
#   Z3K_TOOLS=DIR   use z3k-mkpatch/z3k-applypatch from DIR instead of
#                   building BUILD_DIR/release
#   PKGS="a b ..."  the packages (default below)
#   LARGE="exe pack" the large pairs to add (default both; "" for none)
#   PACK_MIB=3072 PACK_SEED=14   the asset pack
# Writes BUILD_DIR/bench-patch/results.md (Markdown tables) and results.csv;
# removes the large pairs' files at the end (KEEP=1 keeps them).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
case "$build" in /*) ;; *) build=$top/$build ;; esac
work=$build/bench-patch
PKGS=${PKGS:-"libc6 libssl3 openssl libpython3.11 python3.11-minimal tzdata"}
LARGE=${LARGE-"exe pack"}
PACK_MIB=${PACK_MIB:-3072}
PACK_SEED=${PACK_SEED:-14}
COMPETITOR_GIB=${COMPETITOR_GIB:-12}
COMPETITOR_MIN=${COMPETITOR_MIN:-15}
EXE_PKG=${EXE_PKG:-chromium}
EXE_PATH=${EXE_PATH:-usr/lib/chromium/chromium}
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

# ---- The large pairs: one file each, as trees of one file for us.
pairs="$PKGS"
for l in $LARGE; do
  d=$work/pairs/$l
  case $l in
    exe)
      vers=$(apt-cache madison "$EXE_PKG" | awk -F'|' '$3 ~ /amd64 Packages/ {gsub(/ /,"",$2); print $2}' | sort -uV | tail -2)
      old=$(echo "$vers" | head -1); new=$(echo "$vers" | tail -1)
      echo "exe $EXE_PKG:$old $EXE_PKG:$new" >> "$work/versions.txt"
      if [ ! -f "$d/.done-$old-$new" ]; then
        rm -rf "$d" && mkdir -p "$d/old" "$d/new" "$d/x"
        for v in "$old" "$new"; do
          (cd "$work/debs" && apt-get download -qq "$EXE_PKG=$v" 2>/dev/null)
        done
        for s in old new; do
          v=$old; [ $s = new ] && v=$new
          rm -rf "$d/x" && dpkg-deb -x "$work/debs/${EXE_PKG}_${v#*:}_"*.deb "$d/x"
          mv "$d/x/$EXE_PATH" "$d/$s/$(basename "$EXE_PATH")"
        done
        rm -rf "$d/x"
        touch "$d/.done-$old-$new"
      fi ;;
    pack)
      echo "pack seed-$PACK_SEED ${PACK_MIB}MiB" >> "$work/versions.txt"
      if [ ! -f "$d/.done-$PACK_SEED-$PACK_MIB" ]; then
        rm -rf "$d" && mkdir -p "$d/old" "$d/new"
        python3 "$top/bench/assetpack.py" "$PACK_SEED" "$PACK_MIB" "$d/old/assets.pak" "$d/new/assets.pak"
        touch "$d/.done-$PACK_SEED-$PACK_MIB"
      fi ;;
  esac
  pairs="$pairs $l"
done

# Median of three numbers (of one: itself).
median() { if [ $# -lt 3 ]; then echo "$1"; else printf '%s\n' "$@" | sort -g | sed -n 2p; fi; }
# Runs a command under GNU time; prints "wall cpu maxrss_kb", or "fail
# REASON" when it fails (REASON: memory, time or exit).
measure() {
  local out rc=0
  out=$($timer -f '%e %U %S %M %x' "$@" 2>&1 >/dev/null | tail -1) || rc=$?
  case "$rc" in
    0) echo "$out" | awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' ;;
    *) echo "fail exit" ;;
  esac
}
# The same for a competitor, within its memory and time.
measure_capped() {
  local out rc=0
  out=$( (ulimit -v $((COMPETITOR_GIB << 20)); timeout "${COMPETITOR_MIN}m" $timer -f '%e %U %S %M' "$@") 2>&1 >/dev/null) || rc=$?
  if [ "$rc" = 0 ]; then echo "$out" | tail -1 | awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}'
  elif [ "$rc" = 124 ]; then echo "fail time"
  elif echo "$out" | grep -qi "too large\|larger than"; then echo "fail size"
  elif echo "$out" | grep -qi "memory\|alloc\|cannot\|Cannot"; then echo "fail memory"
  else echo "fail exit"; fi
}
# Sum of the sizes of the regular files under a folder.
# (printf: awk would print a sum past 2^31 as 3.19281e+09)
treebytes() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f\n", s}'; }
# A listing of the regular files with their hashes, to compare two trees.
listing() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

echo "pair,tool,patch_bytes,make_wall_s,make_cpu_s,make_peak_kb,apply_wall_s,apply_cpu_s,apply_peak_kb,new_bytes,status" > "$work/results.csv"
for p in $pairs; do
  d=$work/pairs/$p
  o=$work/out/$p
  rm -rf "$o" && mkdir -p "$o"
  newbytes=$(treebytes "$d/new")
  # Whole files for the large pairs, tars for the packages.
  if [ -f "$d/old.tar" ]; then src=$d/old.tar; dst=$d/new.tar
  else src=$(find "$d/old" -type f | head -1); dst=$(find "$d/new" -type f | head -1); fi
  n=$runs; case " $LARGE " in *" $p "*) n=1 ;; esac
  for t in z3k zstd bsdiff xdelta3; do
    case $t in
      z3k) make=("$mk" "$d/old" "$d/new" "$o/p.z3k"); patch=$o/p.z3k ;;
      zstd) make=(zstd -q -f -19 --long=31 --patch-from="$src" "$dst" -o "$o/p.zst"); patch=$o/p.zst ;;
      bsdiff) make=(bsdiff "$src" "$dst" "$o/p.bsd"); patch=$o/p.bsd ;;
      xdelta3) make=(xdelta3 -f -9 -S lzma -e -s "$src" "$dst" "$o/p.xd3"); patch=$o/p.xd3 ;;
    esac
    if [ $t = z3k ]; then read -r mwall mcpu mrss < <(measure "${make[@]}")
    else read -r mwall mcpu mrss < <(measure_capped "${make[@]}"); fi
    if [ "$mwall" = fail ]; then
      echo "$p,$t,,,,,,,,$newbytes,make $mcpu" >> "$work/results.csv"
      echo "bench: $p $t did not finish making ($mcpu)" >&2
      rm -f "$patch"
      continue
    fi
    walls=(); cpus=(); rsss=(); status=ok
    for i in $(seq $n); do
      case $t in
        z3k) rm -rf "$o/apply" && cp -a "$d/old" "$o/apply" && sync
             cmd=("$ap" "$patch" "$o/apply") ;;
        zstd) cmd=(zstd -q -f -d --long=31 --patch-from="$src" "$patch" -o "$o/out") ;;
        bsdiff) cmd=(bspatch "$src" "$o/out" "$patch") ;;
        xdelta3) cmd=(xdelta3 -f -d -s "$src" "$patch" "$o/out") ;;
      esac
      rm -f "$o/out"; sync
      if [ $t = z3k ]; then read -r w c r < <(measure "${cmd[@]}")
      else read -r w c r < <(measure_capped "${cmd[@]}"); fi
      if [ "$w" = fail ]; then status="apply $c"; break; fi
      walls+=("$w"); cpus+=("$c"); rsss+=("$r")
      if [ "$t" = z3k ]; then
        [ "$(listing "$o/apply")" = "$(listing "$d/new")" ] || { echo "bench: $p: z3k result differs" >&2; exit 1; }
      else
        cmp -s "$o/out" "$dst" || { echo "bench: $p: $t result differs" >&2; exit 1; }
      fi
    done
    rm -rf "$o/apply" "$o/out"
    if [ "$status" = ok ]; then
      echo "$p,$t,$(stat -c %s "$patch"),$mwall,$mcpu,$mrss,$(median "${walls[@]}"),$(median "${cpus[@]}"),$(median "${rsss[@]}"),$newbytes,ok" \
        >> "$work/results.csv"
    else
      echo "$p,$t,$(stat -c %s "$patch"),$mwall,$mcpu,$mrss,,,,$newbytes,$status" >> "$work/results.csv"
    fi
    echo "bench: $p $t done ($status) $(uptime | sed 's/.*load/load/')" >&2
  done
done
# ---- Tables.
python3 "$top/scripts/bench-patch-tables.py" "$work/results.csv" "$work/versions.txt" > "$work/results.md"
cat "$work/results.md"
if [ -z "${KEEP:-}" ]; then
  for l in $LARGE; do rm -rf "$work/pairs/$l" "$work/out/$l"; done
  rm -f "$work"/debs/"$EXE_PKG"_*.deb
fi
