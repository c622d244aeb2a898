#!/usr/bin/env python3
"""A game-like pair of asset packs, reproducible from a seed: the old pack is
a run of assets (most like compressed textures and sounds, some with
structure a coder can use), the new one the same with assets deleted, new
ones inserted, runs of assets moved (one longer than 256 MiB) and assets
slightly changed (a few bytes every few kilobytes, or a stretch rewritten).

usage: assetpack.py SEED SIZE_MIB OLD_FILE NEW_FILE
"""
import random
import sys


def content(seed, size, kind):
    """The bytes of one asset, made again the same from its seed."""
    r = random.Random(seed)
    if kind == "noise":
        return r.randbytes(size)
    # Structured: a few tables repeated with small changes.
    table = r.randbytes(4096)
    out = bytearray()
    while len(out) < size:
        t = bytearray(table)
        for _ in range(8):
            t[r.randrange(len(t))] = r.randrange(256)
        out += t
    return bytes(out[:size])


def changed(data, seed):
    r = random.Random(seed)
    d = bytearray(data)
    if r.random() < 0.5:
        step = r.randrange(2048, 8192)
        for at in range(r.randrange(step), len(d), step):
            d[at] ^= 1 + r.randrange(255)
    else:
        at = r.randrange(max(1, len(d) - 65536))
        d[at:at + 4096] = r.randbytes(4096)
    return bytes(d)


def main():
    seed, size_mib, old_path, new_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    r = random.Random(seed)
    target = size_mib << 20
    assets, total = [], 0
    while total < target:
        size = min(int(r.lognormvariate(14.5, 1.2)) + 65536, 32 << 20, target - total)
        size = max(size, 1)
        kind = "noise" if r.random() < 0.7 else "table"
        assets.append((r.getrandbits(63), size, kind, None))
        total += size
    with open(old_path, "wb") as f:
        for a in assets:
            f.write(content(a[0], a[1], a[2]))

    new = list(assets)
    n = len(new)
    for i in sorted(r.sample(range(n), n // 50), reverse=True):
        del new[i]  # deleted
    for i in r.sample(range(len(new)), len(new) // 30):
        a = new[i]
        new[i] = (a[0], a[1], a[2], r.getrandbits(63))  # slightly changed
    # A run of assets longer than 256 MiB moved from the front half to the end,
    # and two shorter runs swapped about.
    start = r.randrange(len(new) // 4)
    end, run = start, 0
    while run < (256 << 20) + 1 and end < len(new):
        run += new[end][1]
        end += 1
    block = new[start:end]
    del new[start:end]
    new += block
    for _ in range(2):
        a = r.randrange(len(new) - 20)
        b = r.randrange(len(new) - 20)
        blk = new[a:a + 10]
        del new[a:a + 10]
        new[b:b] = blk
    inserted, goal = 0, target // 100
    while inserted < goal:  # new assets, about 1 % of the pack
        size = min(int(r.lognormvariate(14.0, 1.0)) + 65536, 8 << 20)
        new.insert(r.randrange(len(new)), (r.getrandbits(63), size, "noise" if r.random() < 0.7 else "table", None))
        inserted += size
    with open(new_path, "wb") as f:
        for a in new:
            d = content(a[0], a[1], a[2])
            if a[3] is not None:
                d = changed(d, a[3])
            f.write(d)


if __name__ == "__main__":
    main()
