#!/usr/bin/env bash
# Draws the program's icon and writes src/platform/windows/brindlex.ico: seven
# PNG images of 16 to 256 pixels in one icon file. Needs ImageMagick; the
# result is committed, so building never runs this.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 256x256 xc:none -fill '#1f6feb' -draw 'roundrectangle 8,8 248,248 48,48' -fill white \
  -draw 'polygon 104,40 152,40 152,120 196,120 128,190 60,120 104,120' \
  -draw 'roundrectangle 56,204 200,224 8,8' "$tmp/base.png"
for s in 16 24 32 48 64 128 256; do
  convert "$tmp/base.png" -resize "${s}x${s}" -define png:color-type=6 "$tmp/i$s.png"
done
python3 - "$tmp" src/platform/windows/brindlex.ico <<'PY'
import struct, sys
tmp, out = sys.argv[1], sys.argv[2]
sizes = [16, 24, 32, 48, 64, 128, 256]
imgs = [open(f"{tmp}/i{s}.png", "rb").read() for s in sizes]
offset = 6 + 16 * len(sizes)
entries = b""
for s, d in zip(sizes, imgs):
    # width and height 0 mean 256
    entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(d), offset)
    offset += len(d)
open(out, "wb").write(struct.pack("<HHH", 0, 1, len(sizes)) + entries + b"".join(imgs))
PY
echo "wrote src/platform/windows/brindlex.ico"
