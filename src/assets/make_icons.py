#!/usr/bin/env python3
"""Draws the program's icons (a pen over a drawn line) as RGBA PNGs.

Run once by hand when the artwork changes; the PNGs are committed and embedded at build time.
    python3 make_icons.py icons/
"""
import math
import struct
import sys
import zlib

BLUE = (0, 122, 255)
WHITE = (255, 255, 255)
SS = 4  # samples per pixel side


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_triangle(px, py, a, b, c):
    def side(p1, p2):
        return (px - p2[0]) * (p1[1] - p2[1]) - (p1[0] - p2[0]) * (py - p2[1])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def in_rounded_square(x, y, r):
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return math.hypot(x - cx, y - cy) <= r


# The mark in unit coordinates: a pen from upper right down to its tip, and the line it drew.
PEN_A, PEN_B, PEN_R = (0.42, 0.58), (0.74, 0.26), 0.085
TIP = (0.25, 0.75)


def in_mark(x, y):
    if seg_dist(x, y, *PEN_A, *PEN_B) <= PEN_R:
        return True
    # The nib: from the body's lower end to the tip.
    nx, ny = PEN_B[1] - PEN_A[1], PEN_A[0] - PEN_B[0]
    n = math.hypot(nx, ny)
    nx, ny = nx / n * PEN_R, ny / n * PEN_R
    if in_triangle(x, y, (PEN_A[0] + nx, PEN_A[1] + ny), (PEN_A[0] - nx, PEN_A[1] - ny), TIP):
        return True
    # The line the pen drew: a gentle wave to the right of the tip.
    for i in range(24):
        t0, t1 = i / 24, (i + 1) / 24
        x0, x1 = 0.30 + 0.48 * t0, 0.30 + 0.48 * t1
        y0 = 0.80 + 0.035 * math.sin(t0 * 2 * math.pi)
        y1 = 0.80 + 0.035 * math.sin(t1 * 2 * math.pi)
        if seg_dist(x, y, x0, y0, x1, y1) <= 0.03:
            return True
    return False


def render(size, app):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            bg = mark = 0
            for sy in range(SS):
                for sx in range(SS):
                    x = (px + (sx + 0.5) / SS) / size
                    y = (py + (sy + 0.5) / SS) / size
                    if app:
                        if in_rounded_square(x, y, 0.22):
                            bg += 1
                            if in_mark(x, y):
                                mark += 1
                    elif in_mark(x, y):
                        mark += 1
            n = SS * SS
            if app:
                a = bg / n
                f = mark / bg if bg else 0.0
                rgb = [round(BLUE[i] * (1 - f) + WHITE[i] * f) for i in range(3)]
            else:
                a = mark / n
                rgb = list(BLUE)
            row += bytes(rgb + [round(a * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "icons"
    # tray_fallback_32.png is not in the embedded set: the tray builds it in, for when that set
    # cannot give its icon.
    for name, size, app in (("app_blue_48.png", 48, True), ("app_blue_128.png", 128, True), ("tray_sni.png", 128, False),
                            ("tray_fallback_32.png", 32, False)):
        with open(f"{out}/{name}", "wb") as f:
            f.write(png(size, render(size, app)))


if __name__ == "__main__":
    main()
