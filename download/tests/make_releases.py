#!/usr/bin/env python3
"""Writes the release directory the client's Wine tests download from.

Usage: make_releases.py DIR
  57 -> 58  57to58.z3p     300000 bytes
  58 -> 59  Version59.txt  a short note (a version-only name)
  59 -> 60  59to60.z3p     1000 bytes
The patches start with a patch header whose sizes match the file, as
z3k-downloadd checks at its start (release/FileKind.h); the rest comes from
a 32-bit linear congruential sequence, so every byte value, carriage
returns and ^Z among them, appears.
"""
import os
import struct
import sys


def pattern(size, seed):
    out = bytearray(size)
    x = seed
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def patch_like(size, seed):
    """A patch header (magic, format 1, header size, flags, body size,
    manifest size, no signature, a hash that the body does not match), then
    pattern bytes."""
    header = b"Z3KPATCH" + struct.pack("<HHIQII", 1, 64, 0, size - 64, 12, 0) + bytes(32)
    return header + pattern(size - 64, seed)


def main(target):
    os.makedirs(target, exist_ok=True)
    files = {"57to58.z3p": patch_like(300000, 1), "Version59.txt": b"Zarkhold 59: what is new\r\n",
             "59to60.z3p": patch_like(1000, 3)}
    for name, data in files.items():
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)
    with open(os.path.join(target, "manifest.txt"), "w") as f:
        f.write("# from to file\n57 58 57to58.z3p\n58 59 Version59.txt\n59 60 59to60.z3p\n")


if __name__ == "__main__":
    main(sys.argv[1])
