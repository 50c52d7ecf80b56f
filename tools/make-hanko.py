#!/usr/bin/env python3
"""Draws the maker's seal, plugin/ui/brand/hanko.png: 256 x 256, 8-bit RGB, not interlaced.

A carved seal: vermilion ink with the frame and the mark left in the paper colour.
Pure standard library (zlib, struct), deterministic: the same bytes on every run.
Usage: python3 tools/make-hanko.py [output.png]
"""
import math
import os
import struct
import sys
import zlib

SIZE = 256
SUB = 4  # samples per pixel along each axis, for smooth edges
INK = (190, 38, 36)
PAPER = (246, 236, 218)


def capsule(ax, ay, bx, by, r):
    """Round-ended stroke from a to b with half width r."""
    dx, dy = bx - ax, by - ay
    ll = dx * dx + dy * dy

    def inside(x, y):
        t = ((x - ax) * dx + (y - ay) * dy) / ll
        t = 0.0 if t < 0 else 1.0 if t > 1 else t
        px, py = ax + t * dx - x, ay + t * dy - y
        return px * px + py * py <= r * r
    return inside, (min(ax, bx) - r, min(ay, by) - r, max(ax, bx) + r, max(ay, by) + r)


def tapered(ax, ay, bx, by, r0, r1):
    """Brush stroke whose half width runs from r0 at a to r1 at b."""
    dx, dy = bx - ax, by - ay
    ll = dx * dx + dy * dy

    def inside(x, y):
        t = ((x - ax) * dx + (y - ay) * dy) / ll
        t = 0.0 if t < 0 else 1.0 if t > 1 else t
        r = r0 + (r1 - r0) * t
        px, py = ax + t * dx - x, ay + t * dy - y
        return px * px + py * py <= r * r
    r = max(r0, r1)
    return inside, (min(ax, bx) - r, min(ay, by) - r, max(ax, bx) + r, max(ay, by) + r)


def rounded_box(x0, y0, x1, y1, rad):
    def inside(x, y):
        qx = max(x0 + rad - x, x - (x1 - rad), 0.0)
        qy = max(y0 + rad - y, y - (y1 - rad), 0.0)
        return qx * qx + qy * qy <= rad * rad and x0 <= x <= x1 and y0 <= y <= y1
    return inside, (x0, y0, x1, y1)


def ring_arc(cx, cy, r_out, r_in, a0, a1):
    """Part of a ring between angles a0 and a1 (radians, y down)."""
    def inside(x, y):
        dx, dy = x - cx, y - cy
        d = dx * dx + dy * dy
        if d > r_out * r_out or d < r_in * r_in:
            return False
        a = math.atan2(dy, dx)
        return a0 <= a <= a1
    return inside, (cx - r_out, cy - r_out, cx + r_out, cy + r_out)


def frame():
    outer, _ = rounded_box(12, 12, 244, 244, 20)
    inner, _ = rounded_box(24, 24, 232, 232, 10)
    return (lambda x, y: outer(x, y) and not inner(x, y)), (12, 12, 244, 244)


# The mark: a brushed T over a bell dome with its clapper, and a wind stroke across.
SHAPES = [
    frame(),
    tapered(56, 70, 200, 64, 12, 9),          # crossbar, heavier at the left
    tapered(128, 68, 126, 132, 11, 9),        # stem
    ring_arc(127, 178, 46, 32, -math.pi, 0),  # bell dome
    capsule(81, 178, 173, 178, 7),            # bell rim
    capsule(127, 184, 127, 204, 5),           # clapper string
    rounded_box(117, 204, 137, 222, 4),       # card
    tapered(52, 118, 96, 104, 4, 8),          # wind stroke, left
    tapered(160, 104, 206, 116, 8, 4),        # wind stroke, right
]


def noise(ix, iy, seed):
    """Hash of integer coordinates into 0..1."""
    h = (ix * 374761393 + iy * 668265263 + seed * 2147483647) & 0xFFFFFFFF
    h = ((h ^ (h >> 13)) * 1274126177) & 0xFFFFFFFF
    return ((h ^ (h >> 16)) & 0xFFFF) / 65535.0


def smooth_noise(x, y, cell, seed):
    gx, gy = x / cell, y / cell
    ix, iy = int(gx), int(gy)
    fx, fy = gx - ix, gy - iy
    fx, fy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    a, b = noise(ix, iy, seed), noise(ix + 1, iy, seed)
    c, d = noise(ix, iy + 1, seed), noise(ix + 1, iy + 1, seed)
    return (a + (b - a) * fx) * (1 - fy) + (c + (d - c) * fx) * fy


def coverage(px, py):
    hits = 0
    for sy in range(SUB):
        y = py + (sy + 0.5) / SUB
        for sx in range(SUB):
            x = px + (sx + 0.5) / SUB
            for inside, (x0, y0, x1, y1) in SHAPES:
                if x0 <= x <= x1 and y0 <= y <= y1 and inside(x, y):
                    hits += 1
                    break
    return hits / (SUB * SUB)


def pixel(px, py):
    paper = coverage(px, py)
    # uneven ink: a soft mottle and a few worn specks where the paper shows through
    mottle = smooth_noise(px, py, 23.0, 1) * 0.6 + smooth_noise(px, py, 7.0, 2) * 0.4
    shade = 0.9 + 0.14 * mottle
    if noise(px, py, 3) > 0.992 and smooth_noise(px, py, 11.0, 4) > 0.55:
        paper = max(paper, 0.65)
    ink = [min(255, c * shade) for c in INK]
    return bytes(int(round(i + (p - i) * paper)) for i, p in zip(ink, PAPER))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)
    # bit depth 8, colour type 2 (RGB), deflate, no filter method extras, no interlace
    ihdr = struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)
    raw = b''.join(b'\x00' + row for row in rows)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', 'plugin', 'ui', 'brand', 'hanko.png')
    rows = [b''.join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE)]
    with open(out, 'wb') as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == '__main__':
    main()
