#!/usr/bin/env python3
"""Draws the picture along the left edge of the server selection dialog:
a keep on a crag under a night sky with a moon, far ridges and stars.
144 x 350 pixels, 8 bits per pixel with a palette of our own, written as a
Windows bitmap file. Deterministic: the same file on every build.

Usage: make-server-picture.py OUTPUT.bmp
"""
import math
import struct
import sys

WIDTH, HEIGHT = 144, 350

# Palette layout: one ramp per element of the picture.
SKY, SKY_N = 0, 128          # top of the sky down to the horizon glow
FAR, FAR_N = 128, 32         # far ridges, lit from the moon
NEAR, NEAR_N = 160, 32       # crag and ground
MOON, MOON_N = 192, 16       # moon disc, dark rim to bright centre
STAR, STAR_N = 208, 16       # stars, faint to bright
KEEP, KEEP_N = 224, 12       # the keep's stone, shadow to lit edge
GLOW, GLOW_N = 236, 4        # lit windows
MIST, MIST_N = 240, 16       # valley mist


def lerp(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def ramp(stops, n):
    """n colours along a list of (position 0..1, colour) stops."""
    out = []
    for k in range(n):
        t = k / (n - 1) if n > 1 else 0.0
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if p0 <= t <= p1:
                out.append(lerp(c0, c1, (t - p0) / (p1 - p0) if p1 > p0 else 0.0))
                break
    return out


def palette():
    pal = [(0, 0, 0)] * 256
    parts = [
        (SKY, ramp([(0.0, (6, 8, 28)), (0.55, (28, 30, 78)), (0.85, (92, 58, 104)), (1.0, (196, 120, 92))], SKY_N)),
        (FAR, ramp([(0.0, (22, 24, 52)), (1.0, (70, 72, 118))], FAR_N)),
        (NEAR, ramp([(0.0, (6, 6, 14)), (1.0, (34, 30, 44))], NEAR_N)),
        (MOON, ramp([(0.0, (150, 150, 160)), (1.0, (252, 248, 226))], MOON_N)),
        (STAR, ramp([(0.0, (70, 74, 120)), (1.0, (255, 255, 240))], STAR_N)),
        (KEEP, ramp([(0.0, (12, 10, 20)), (1.0, (64, 58, 74))], KEEP_N)),
        (GLOW, ramp([(0.0, (180, 110, 30)), (1.0, (255, 214, 110))], GLOW_N)),
        (MIST, ramp([(0.0, (40, 40, 80)), (1.0, (120, 110, 150))], MIST_N)),
    ]
    for start, colours in parts:
        pal[start:start + len(colours)] = colours
    return pal


class Lcg:
    """Small deterministic generator for the stars."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self, n):
        self.state = (self.state * 1103515245 + 12345) & 0xFFFFFFFF
        return (self.state >> 8) % n


def ridge(x, base, parts):
    return base + sum(a * math.sin(x * f + p) for a, f, p in parts)


def draw():
    img = [[0] * WIDTH for _ in range(HEIGHT)]
    horizon = 250

    # Sky: a vertical ramp with ordered dithering between neighbours.
    bayer = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]
    for y in range(HEIGHT):
        t = min(1.0, y / horizon) * (SKY_N - 1)
        for x in range(WIDTH):
            k = int(t + bayer[y % 4][x % 4] / 16.0)
            img[y][x] = SKY + min(SKY_N - 1, k)

    # Stars, fewer towards the horizon.
    rng = Lcg(0x5A3C)
    for _ in range(140):
        x, y = rng.next(WIDTH), rng.next(200)
        if rng.next(200) < y:
            continue
        b = rng.next(STAR_N)
        img[y][x] = STAR + b
        if b > 12 and 0 < x < WIDTH - 1 and 0 < y:
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                img[y + dy][x + dx] = STAR + b // 3

    # Moon with a faint halo.
    mx, my, r = 104, 56, 17
    for y in range(my - 30, my + 31):
        for x in range(mx - 30, mx + 31):
            if not (0 <= x < WIDTH and 0 <= y < HEIGHT):
                continue
            d = math.hypot(x - mx, y - my)
            if d <= r:
                # Lit from the upper left, a few darker seas.
                shade = 1.0 - 0.45 * (d / r) ** 2 - 0.15 * ((x - mx + y - my) / (2 * r) + 0.5)
                for sx, sy, sr in ((-5, -3, 5), (6, 5, 4), (-2, 8, 3)):
                    if math.hypot(x - mx - sx, y - my - sy) < sr:
                        shade -= 0.18
                img[y][x] = MOON + max(0, min(MOON_N - 1, int(shade * (MOON_N - 1))))
            elif d <= r + 9 and img[y][x] < SKY + SKY_N:
                img[y][x] = min(SKY + SKY_N - 1, img[y][x] + int(22 * (1 - (d - r) / 9)))

    # Far ridges, lit from the moon's side.
    for x in range(WIDTH):
        top = int(ridge(x, 214, [(14, 0.045, 0.3), (6, 0.13, 1.7), (2, 0.41, 0.2)]))
        for y in range(max(0, top), HEIGHT):
            slope = ridge(x + 1, 0, [(14, 0.045, 0.3), (6, 0.13, 1.7)]) - ridge(x - 1, 0, [(14, 0.045, 0.3), (6, 0.13, 1.7)])
            light = 0.55 + 0.25 * math.tanh(-slope) - 0.004 * (y - top)
            img[y][x] = FAR + max(0, min(FAR_N - 1, int(light * (FAR_N - 1))))

    # Valley mist in bands above the ground.
    for y in range(236, 268):
        for x in range(WIDTH):
            w = math.sin(x * 0.09 + y * 0.4) * 0.5 + 0.5
            if (y - 236) / 32 < w * 0.9 - 0.1 * bayer[y % 4][x % 4] / 16.0:
                img[y][x] = MIST + min(MIST_N - 1, int(w * (MIST_N - 1) * (1 - (y - 236) / 40)))

    # The crag: rises to the left, where the keep stands.
    crag = []
    for x in range(WIDTH):
        top = int(ridge(x, 262, [(-36, 0.022, 0.2), (5, 0.17, 2.0), (2, 0.5, 0.9)]) + 0.35 * x)
        crag.append(top)
        for y in range(max(0, top), HEIGHT):
            depth = (y - top) / 90.0
            img[y][x] = NEAR + max(0, min(NEAR_N - 1, int((0.75 - depth + 0.1 * math.sin(x * 0.7 + y * 0.3)) * (NEAR_N - 1))))

    # The keep: a tall tower, a lower hall, crenellations and lit windows.
    def block(x0, x1, y0, y1):
        for y in range(max(0, y0), min(HEIGHT, y1)):
            for x in range(max(0, x0), min(WIDTH, x1)):
                lit = 1.0 - (x - x0) / max(1, (x1 - x0))  # moonlight from the right: left face darker
                img[y][x] = KEEP + max(0, min(KEEP_N - 1, int((0.25 + 0.6 * (1 - lit)) * (KEEP_N - 1))))

    base = min(crag[18:64]) + 4
    block(24, 44, base - 96, base + 6)          # tower
    for cx in range(24, 44, 5):                 # its crenellations
        block(cx, cx + 3, base - 101, base - 96)
    block(44, 70, base - 48, base + 6)          # hall
    for cx in range(44, 70, 5):
        block(cx, cx + 3, base - 53, base - 48)
    block(16, 25, base - 60, base + 6)          # side turret
    for y in range(base - 74, base - 60):       # its pointed roof
        half = (y - (base - 74)) * 5 // 14
        for x in range(20 - half, 21 + half):
            img[y][x] = KEEP + 2
    for wx, wy in ((31, base - 80), (36, base - 80), (33, base - 56), (50, base - 34), (60, base - 34), (19, base - 40)):
        for y in range(wy, wy + 5):
            for x in range(wx, wx + 2):
                img[y][x] = GLOW + (3 if y > wy else 1)

    # A path of lit stones down the crag.
    for k in range(22):
        x = 66 + k * 3
        if x < WIDTH:
            y = crag[x] + 3 + (k % 2)
            if 0 <= y < HEIGHT:
                img[y][x] = GLOW + 0
    return img


def write_bmp(path, img, pal):
    row = WIDTH  # 144 is a multiple of 4: no row padding
    pixels = bytearray()
    for y in range(HEIGHT - 1, -1, -1):  # bottom-up
        pixels.extend(bytes(img[y]))
        pixels.extend(b"\0" * ((4 - row % 4) % 4))
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in pal)
    offset = 14 + 40 + len(colours)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 8, 0, len(pixels), 2835, 2835, 256, 0)
    with open(path, "wb") as f:
        f.write(header + info + colours + pixels)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    write_bmp(sys.argv[1], draw(), palette())
