#!/usr/bin/env python3
"""Writes the release directory the client's Wine tests download from.

Usage: make_releases.py DIR
  57 -> 58  57to58.z3p     300000 bytes
  58 -> 59  Version59.txt  3000 bytes (a version-only name)
  59 -> 60  empty.z3p      0 bytes
File bytes come from a 32-bit linear congruential sequence, so every byte
value, carriage returns and ^Z among them, appears.
"""
import os
import sys


def pattern(size, seed):
    out = bytearray(size)
    x = seed
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def main(target):
    os.makedirs(target, exist_ok=True)
    files = {"57to58.z3p": pattern(300000, 1), "Version59.txt": pattern(3000, 2), "empty.z3p": b""}
    for name, data in files.items():
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)
    with open(os.path.join(target, "manifest.txt"), "w") as f:
        f.write("# from to file\n57 58 57to58.z3p\n58 59 Version59.txt\n59 60 empty.z3p\n")


if __name__ == "__main__":
    main(sys.argv[1])
