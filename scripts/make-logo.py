#!/usr/bin/env python3
"""Draws the Brindlex logo and puts it into the page and the browser extension.

The logo is a 256x256 RGBA PNG: a rounded square in the accent blue with a white
ring and a white downward arrow. It is written to src/ui/logo.png, and every
PNG data URI in src/ui/index.html (the page icon and the header logo) is
replaced by it, so the page stays one self-contained file. The same shapes,
sampled at smaller sizes, are the extension's icons in extension/icons/ (the
package also takes its 48 and 128 pixel desktop icons from there).

Only the standard library is used: shapes are tested per sample point, with
4x4 samples per pixel for smooth edges, and the PNG is built with zlib.

    scripts/make-logo.py          # rewrite logo.png and the page
    scripts/make-logo.py --check  # exit 1 when the page does not hold this logo
"""
import base64
import math
import pathlib
import re
import struct
import sys
import zlib

SIZE = 256
ACCENT = (0x2F, 0x7B, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF)
SUB = 4  # samples per pixel along each axis

ROOT = pathlib.Path(__file__).resolve().parent.parent
PNG_PATH = ROOT / "src" / "ui" / "logo.png"
PAGE_PATH = ROOT / "src" / "ui" / "index.html"
ICON_DIR = ROOT / "extension" / "icons"
ICON_SIZES = (16, 32, 48, 128)


def in_rounded_square(x, y, inset=8.0, radius=56.0):
    lo, hi = inset, SIZE - inset
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def in_ring(x, y, r_out=86.0, r_in=70.0):
    d = math.hypot(x - 128.0, y - 128.0)
    return r_in <= d <= r_out


def in_arrow(x, y):
    # Shaft: a bar from the top of the ring's inside down to the head.
    if 116.0 <= x <= 140.0 and 78.0 <= y <= 134.0:
        return True
    # Head: a triangle with its base at y=124 and its tip at y=178.
    top, tip, half = 124.0, 178.0, 40.0
    if top <= y <= tip:
        w = half * (tip - y) / (tip - top)
        return abs(x - 128.0) <= w
    return False


def render(size=SIZE):
    # The shapes are drawn on a 256-unit canvas; a smaller image samples it
    # more coarsely, so every size is the same drawing.
    rows = []
    scale = SIZE / size
    step = 1.0 / SUB
    offs = [(i + 0.5) * step for i in range(SUB)]
    n = SUB * SUB
    for py in range(size):
        row = bytearray()
        for px in range(size):
            bg = fg = 0
            for oy in offs:
                y = (py + oy) * scale
                for ox in offs:
                    x = (px + ox) * scale
                    if in_rounded_square(x, y):
                        if in_ring(x, y) or in_arrow(x, y):
                            fg += 1
                        else:
                            bg += 1
            cover = bg + fg
            if cover == 0:
                row += b"\0\0\0\0"
                continue
            # Colour is the mix of the samples inside the square; alpha its coverage.
            r = (ACCENT[0] * bg + WHITE[0] * fg) / cover
            g = (ACCENT[1] * bg + WHITE[1] * fg) / cover
            b = (ACCENT[2] * bg + WHITE[2] * fg) / cover
            a = 255 * cover / n
            row += bytes((round(r), round(g), round(b), round(a)))
        rows.append(bytes(row))
    return rows


def filtered(rows):
    """Chooses per row the PNG filter with the smallest sum of absolute values."""
    bpp = 4
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        cands = []
        sub = bytes((row[i] - (row[i - bpp] if i >= bpp else 0)) & 0xFF for i in range(len(row)))
        up = bytes((row[i] - prev[i]) & 0xFF for i in range(len(row)))
        cands.append((0, row))
        cands.append((1, sub))
        cands.append((2, up))

        def cost(data):
            return sum(v if v < 128 else 256 - v for v in data)

        ftype, data = min(cands, key=lambda c: cost(c[1]))
        out.append(ftype)
        out += data
        prev = row
    return bytes(out)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_bytes(size=SIZE):
    rows = render(size)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    idat = zlib.compress(filtered(rows), 9)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


DATA_URI = re.compile(r"data:image/png;base64,[A-Za-z0-9+/=]*")


def main():
    data = png_bytes()
    uri = "data:image/png;base64," + base64.b64encode(data).decode("ascii")
    icons = {ICON_DIR / ("icon-%d.png" % n): png_bytes(n) for n in ICON_SIZES}
    page = PAGE_PATH.read_text(encoding="utf-8")
    if "--check" in sys.argv[1:]:
        found = set(DATA_URI.findall(page))
        ok = found == {uri} and PNG_PATH.read_bytes() == data
        ok = ok and all(p.is_file() and p.read_bytes() == b for p, b in icons.items())
        print("logo up to date" if ok else "logo out of date: run scripts/make-logo.py")
        return 0 if ok else 1
    if not DATA_URI.search(page):
        print("no PNG data URI found in " + str(PAGE_PATH), file=sys.stderr)
        return 1
    PNG_PATH.write_bytes(data)
    PAGE_PATH.write_text(DATA_URI.sub(uri, page), encoding="utf-8")
    ICON_DIR.mkdir(parents=True, exist_ok=True)
    for p, b in icons.items():
        p.write_bytes(b)
    print("logo: %d bytes; icons: %s" % (len(data), ", ".join(p.name for p in icons)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
