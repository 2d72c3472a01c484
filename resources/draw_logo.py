#!/usr/bin/env python3
"""Draws the product artwork: the logo, a key inside a ring beside the
letters QZR on a transparent background (450 x 300, 8-bit RGBA, not
interlaced), and the desktop icon, the ring and key alone on a square.
Shapes are distance fields with a one-pixel soft edge, so the artwork needs
nothing beyond the standard library.

    python3 resources/draw_logo.py resources/qzr.png
    python3 resources/draw_logo.py --scale 2 --dark qzr-dark@2x.png
    python3 resources/draw_logo.py --icons FOLDER 16 32 ...   # FOLDER/quillet-16.png ...
"""
import math
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 450, 300


def segment(ax, ay, bx, by, half):
    def dist(x, y):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - ax - t * dx, y - ay - t * dy) - half
    return dist, (min(ax, bx) - half - 1, min(ay, by) - half - 1,
                  max(ax, bx) + half + 1, max(ay, by) + half + 1)


def ring(cx, cy, radius, half, start=0.0, end=2 * math.pi):
    def dist(x, y):
        angle = math.atan2(y - cy, x - cx) % (2 * math.pi)
        if start <= angle <= end:
            return abs(math.hypot(x - cx, y - cy) - radius) - half
        ends = [(cx + radius * math.cos(a), cy + radius * math.sin(a)) for a in (start, end)]
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - half
    r = radius + half + 1
    return dist, (cx - r, cy - r, cx + r, cy + r)


def disc(cx, cy, radius):
    def dist(x, y):
        return math.hypot(x - cx, y - cy) - radius
    r = radius + 1
    return dist, (cx - r, cy - r, cx + r, cy + r)


TEAL, BLUE, INK, GOLD = (31, 138, 112), (45, 90, 160), (35, 50, 74), (232, 170, 40)

# (shape, colour); later shapes paint over earlier ones.
shapes = [
    (disc(110, 150, 86), (236, 244, 241)),
    (ring(110, 150, 80, 7), TEAL),
    (ring(82, 150, 20, 6), GOLD),
    (segment(102, 150, 162, 150, 5), GOLD),
    (segment(148, 150, 148, 170, 5), GOLD),
    (segment(162, 150, 162, 164, 5), GOLD),
    (ring(262, 150, 40, 9), INK),
    (segment(280, 172, 304, 200, 9), BLUE),
    (segment(322, 110, 368, 110, 9), INK),
    (segment(368, 110, 322, 190, 9), INK),
    (segment(322, 190, 370, 190, 9), INK),
    (segment(392, 110, 392, 190, 9), INK),
    (segment(392, 110, 414, 110, 9), INK),
    (ring(414, 131, 21, 9, 1.5 * math.pi, 2.5 * math.pi), INK),
    (ring(414, 131, 21, 9, 0, 0.5 * math.pi), INK),
    (segment(392, 152, 414, 152, 9), INK),
    (segment(408, 154, 434, 190, 9), BLUE),
]


EMBLEM = 6  # the first shapes: the ring and the key


def render(parts, width, height, scale=1.0, left=0.0, top=0.0):
    """Pixels of `parts` with artwork point (left, top) at the image's corner,
    magnified by `scale`."""
    pixels = [[(0, 0, 0, 0.0)] * width for _ in range(height)]
    for (dist, (x0, y0, x1, y1)), colour in parts:
        for y in range(max(0, int((y0 - top) * scale)), min(height, int((y1 - top) * scale) + 2)):
            row = pixels[y]
            for x in range(max(0, int((x0 - left) * scale)),
                           min(width, int((x1 - left) * scale) + 2)):
                d = dist((x + 0.5) / scale + left, (y + 0.5) / scale + top) * scale
                cover = max(0.0, min(1.0, 0.5 - d))
                if cover == 0.0:
                    continue
                r, g, b, a = row[x]
                out = cover + a * (1 - cover)
                mix = [(c * cover + old * a * (1 - cover)) / out for c, old in zip(colour, (r, g, b))]
                row[x] = (*mix, out)
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter: none
        for r, g, b, a in row:
            raw += bytes((round(r), round(g), round(b), round(a * 255)))
    return bytes(raw)


def png(raw, width=WIDTH, height=HEIGHT):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # RGBA, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


# The logo for the dark theme: the navy letters and their blue tails in light
# tones, and the pale disc behind the emblem darkened, so that everything
# reads on a dark background; the teal ring and the gold key stay.
ON_DARK = {
    INK: (226, 232, 240),
    BLUE: (122, 170, 245),
    (236, 244, 241): (42, 54, 52),
}


def logo(scale=1, dark=False):
    """The logo drawn `scale` times as large (1, 2, 3: one image per screen
    scale, so none is magnified), in its variant for dark backgrounds when
    `dark`."""
    parts = [(shape, ON_DARK.get(colour, colour) if dark else colour) for shape, colour in shapes]
    width, height = WIDTH * scale, HEIGHT * scale
    return png(render(parts, width, height, scale), width, height)


def logo_options(args):
    """(output, scale, dark) from [--scale N] [--dark] OUTPUT."""
    scale, dark = 1, False
    while len(args) > 1:
        if args[0] == "--scale":
            scale, args = int(args[1]), args[2:]
        elif args[0] == "--dark":
            dark, args = True, args[1:]
        else:
            break
    if len(args) != 1 or scale < 1:
        sys.exit("usage: draw_logo.py [--scale N] [--dark] OUTPUT")
    return args[0], scale, dark


def icon(size):
    """The emblem alone on a transparent square of `size` pixels."""
    # The emblem spans 24..196 x 64..236; a small margin around it.
    scale = size / 180
    return png(render(shapes[:EMBLEM], size, size, scale, 110 - 90, 150 - 90), size, size)


def write_icons(folder, sizes):
    """folder/quillet-<size>.png for each size: the desktop icon set."""
    os.makedirs(folder, exist_ok=True)
    for size in sizes:
        with open(os.path.join(folder, f"quillet-{size}.png"), "wb") as f:
            f.write(icon(size))


if __name__ == "__main__":
    if sys.argv[1] == "--icons":
        write_icons(sys.argv[2], [int(size) for size in sys.argv[3:]])
    else:
        out, scale, dark = logo_options(sys.argv[1:])
        with open(out, "wb") as f:
            f.write(logo(scale, dark))
