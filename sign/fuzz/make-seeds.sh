#!/usr/bin/env bash
# Writes the small seed corpus of sign_fuzz (SignFuzz.cpp): one or two inputs
# per reader, the first byte choosing it (bit 7: signed by the target first).
# Usage: sign/fuzz/make-seeds.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/corpus"
python3 - "$here/corpus" <<'PY'
import os, sys
out = sys.argv[1]
pub = (b"untrusted comment: minisign public key 1628CF963F19DB95\n"
       b"RWSV2xk/ls8oFg4TqrCD832KPuy6LgTHkEQYJ58Ebu1KPruW2S7Icxo6\n")
sec = (b"untrusted comment: minisign encrypted secret key\n"
       b"RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAldsZP5bPKBZGjXmZElvQqXX0UYh8aGr/"
       b"ZmEgsbZGEm232YWSA0P89Q4TqrCD832KPuy6LgTHkEQYJ58Ebu1KPruW2S7Icxo6AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n")
trailer = bytes(64) + b"fuzzkey1" + (88).to_bytes(4, "little") + bytes(4) + b"Z3KSIGN1"
header = b"Z3KPATCH" + bytes([1, 0, 64, 0]) + bytes(16) + (80).to_bytes(4, "little") + bytes(32)
block = b"Z3KS" + bytes([1, 0, 0, 0]) + b"fuzzkey1" + bytes(64)
seeds = {
    "keylist": b"\x00# keys\n" + pub + b"junk line\n",
    "secret": b"\x01" + sec,
    "trailer-signed": b"\x82" + b"MZ" + bytes(200),
    "trailer-unknown-key": b"\x02" + b"MZ" + bytes(30) + trailer,
    "trailer-too-long": b"\x02" + trailer[40:],
    "header-signed": b"\x83" + header,
    "header-block": b"\x03" + header + block,
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
