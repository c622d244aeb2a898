#!/usr/bin/env bash
# Our key files against Debian's minisign: minisign's unencrypted keys sign
# and verify with our tools, and minisign signs with our secret key file,
# verifies with our public one, and derives the same public key from it.
# Skipped (exit 77) when minisign is not installed.
# Usage: minisign-interop.sh Z3K_KEYGEN Z3K_SIGN WORK_DIR
set -euo pipefail
keygen=$1 signer=$2 work=$3
if ! command -v minisign >/dev/null; then
  echo "SKIPPED: minisign is not installed (apt-get install minisign)"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work" && cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
head -c 100000 /dev/urandom > payload.exe
cp payload.exe theirs.exe

# minisign's key (-W: no password) in our tools.
minisign -G -W -p ms.pub -s ms.key >/dev/null
"$signer" ms.key theirs.exe >/dev/null || fail "z3k-sign refused a key of minisign -G -W"
"$signer" --verify ms.pub theirs.exe >/dev/null || fail "a file signed with minisign's key does not verify"
cmp -s -n 100000 payload.exe theirs.exe || fail "signing changed the content"

# Our key in minisign.
"$keygen" our.key our.pub >/dev/null
minisign -S -W -s our.key -m payload.exe >/dev/null || fail "minisign refused our secret key file"
minisign -V -q -p our.pub -m payload.exe || fail "minisign does not verify with our public key file"
minisign -R -s our.key -p derived.pub >/dev/null || fail "minisign cannot derive the public key of our secret key"
[ "$(tail -1 derived.pub)" = "$(tail -1 our.pub)" ] || fail "minisign derives another public key (or key id)"

echo "minisign interop: ok"
