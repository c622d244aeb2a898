#!/usr/bin/env bash
# Rebuilds the tiny seed corpus of the fuzz target from the installation that
# PatchFuzz.cpp sets up. Usage: patch/fuzz/make-seeds.sh PATH/TO/z3k-mkpatch
# (z3k-keygen beside it)
set -euo pipefail
mk=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
old=$tmp/old
mkdir -p "$old/d"
for i in $(seq 20); do echo "hello world"; done > "$old/a.txt"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(((i*7) ^ (i>>3)) & 255 for i in range(2048)))' > "$old/d/b.bin"
mkdir -p "$here/corpus"
variant() {  # name, then commands run in the new tree
  local name=$1; shift
  rm -rf "$tmp/new" && cp -r "$old" "$tmp/new"
  (cd "$tmp/new" && eval "$*")
  "$mk" "$old" "$tmp/new" "$here/corpus/$name" >/dev/null
}
variant modify 'printf "hello patched world\n" >> a.txt; printf "\x01\x02" | dd of=d/b.bin bs=1 seek=1000 conv=notrunc 2>/dev/null'
variant add-delete 'rm -r d; mkdir -p n/m; printf new > n/m/c.txt'
variant dir-to-file 'rm -r d; printf "now a file" > d'
# A signed patch (the target signs it again with its own key).
"$(dirname "$mk")/z3k-keygen" "$tmp/k.key" "$tmp/k.pub" >/dev/null
rm -rf "$tmp/new" && cp -r "$old" "$tmp/new" && printf "signed\n" >> "$tmp/new/a.txt"
"$mk" --sign "$tmp/k.key" "$old" "$tmp/new" "$here/corpus/signed" >/dev/null
