#!/usr/bin/env bash
# The signing tools as an operator runs them: z3k-keygen, z3k-mkpatch --sign,
# z3k-applypatch --verify-only and with a PatchKeys.Txt, z3k-sign and
# --verify; exit codes, and one-line errors that name the file.
# Usage: signing-tools.sh TOOLS_DIR WORK_DIR
set -uo pipefail
tools=$(cd "$1" && pwd) work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failures=0
# expect CODE TEXT COMMAND...: the command exits CODE and its output holds TEXT.
expect() {
  local want=$1 text=$2; shift 2
  local out code
  out=$("$@" 2>&1); code=$?
  if [ "$code" != "$want" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL: $* -> exit $code (want $want), output: $out" >&2
    failures=$((failures + 1))
  fi
}

for t in z3k-keygen z3k-sign z3k-mkpatch z3k-applypatch; do
  expect 0 "usage: $t" "$tools/$t" --help
done
expect 1 "usage" "$tools/z3k-keygen" only-one
expect 1 "usage" "$tools/z3k-sign" --verify only-two
expect 1 "usage" "$tools/z3k-applypatch" --verify-only k.pub
expect 1 "usage" "$tools/z3k-mkpatch" --sign k.key old new

# Key pairs: owner-only secret, readable public, never overwritten.
printed=$("$tools/z3k-keygen" k.key k.pub) || { echo "FAIL: z3k-keygen k.key k.pub" >&2; exit 1; }
expect 0 "key id" "$tools/z3k-keygen" other.key other.pub
[ "$(stat -c %a k.key)" = 600 ] || { echo "FAIL: k.key mode $(stat -c %a k.key)" >&2; failures=$((failures + 1)); }
[ "$(stat -c %a k.pub)" = 644 ] || { echo "FAIL: k.pub mode $(stat -c %a k.pub)" >&2; failures=$((failures + 1)); }
id=$(head -1 k.pub | awk '{print $NF}')
[[ "$printed" == "key id $id:"* ]] || { echo "FAIL: printed '$printed', public key file names $id" >&2; failures=$((failures + 1)); }
before=$(cat k.key)
expect 2 "k.key" "$tools/z3k-keygen" k.key new.pub
[ "$(cat k.key)" = "$before" ] && [ ! -e new.pub ] || { echo "FAIL: an existing key was touched" >&2; failures=$((failures + 1)); }

# Patches.
mkdir -p old/data new/data
printf 'old map' > old/data/map.dat
printf 'new map' > new/data/map.dat
printf 'quest' > new/data/quest.dat
expect 0 "signed by key $id" "$tools/z3k-mkpatch" --sign k.key old new signed.pat
expect 0 "" "$tools/z3k-mkpatch" old new unsigned.pat
expect 2 "absent.key" "$tools/z3k-mkpatch" --sign absent.key old new x.pat
expect 2 "k.pub" "$tools/z3k-mkpatch" --sign k.pub old new x.pat
expect 0 "intact" "$tools/z3k-applypatch" --verify-only k.pub signed.pat
expect 7 "unsigned.pat: not signed by a trusted key" "$tools/z3k-applypatch" --verify-only k.pub unsigned.pat
expect 7 "not listed" "$tools/z3k-applypatch" --verify-only other.pub signed.pat
cat k.pub other.pub > both.keys
expect 0 "intact" "$tools/z3k-applypatch" --verify-only both.keys signed.pat
expect 1 "absent.pub" "$tools/z3k-applypatch" --verify-only absent.pub signed.pat
python3 -c 'import sys; b=bytearray(open(sys.argv[1],"rb").read()); b[70]^=1; open(sys.argv[2],"wb").write(b)' signed.pat body.pat
expect 2 "body.pat: unreadable or corrupt patch" "$tools/z3k-applypatch" --verify-only k.pub body.pat

cp -r old install && cp k.pub install/PatchKeys.Txt
expect 7 "unsigned.pat: not signed by a trusted key" "$tools/z3k-applypatch" unsigned.pat install
[ "$(cat install/data/map.dat)" = "old map" ] || { echo "FAIL: an untrusted patch changed the installation" >&2; failures=$((failures + 1)); }
expect 0 "" "$tools/z3k-applypatch" signed.pat install
[ "$(cat install/data/quest.dat)" = "quest" ] || { echo "FAIL: the signed patch did not go in" >&2; failures=$((failures + 1)); }

# Executable patches: the trailer.
head -c 70000 /dev/urandom > 59to60.exe
cp 59to60.exe original.exe
expect 3 "59to60.exe: not signed" "$tools/z3k-sign" --verify k.pub 59to60.exe
expect 0 "signed by key $id" "$tools/z3k-sign" k.key 59to60.exe
expect 0 "valid signature" "$tools/z3k-sign" --verify k.pub 59to60.exe
expect 3 "not listed" "$tools/z3k-sign" --verify other.pub 59to60.exe
cmp -s -n 70000 original.exe 59to60.exe || { echo "FAIL: signing changed the content" >&2; failures=$((failures + 1)); }
expect 0 "replaced the signature by key $id" "$tools/z3k-sign" other.key 59to60.exe
expect 0 "valid signature" "$tools/z3k-sign" --verify both.keys 59to60.exe
[ "$(stat -c %s 59to60.exe)" = 70088 ] || { echo "FAIL: a second trailer was stacked" >&2; failures=$((failures + 1)); }
python3 -c 'import sys; b=bytearray(open(sys.argv[1],"rb").read()); b[1000]^=1; open(sys.argv[1],"wb").write(b)' 59to60.exe
expect 3 "59to60.exe: signature does not match" "$tools/z3k-sign" --verify other.pub 59to60.exe
expect 2 "absent.exe" "$tools/z3k-sign" k.key absent.exe
expect 2 "absent.exe" "$tools/z3k-sign" --verify k.pub absent.exe
expect 2 "absent.pub" "$tools/z3k-sign" --verify absent.pub original.exe

if [ "$failures" != 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "signing tools: ok"
