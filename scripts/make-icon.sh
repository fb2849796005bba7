#!/usr/bin/env bash
# Writes src/app/windows/brindlex.ico from the program's logo
# (src/ui/logo.png, drawn by scripts/make-logo.py): seven PNG images of 16 to
# 256 pixels in one icon file. Each image is 8 bits per channel RGBA, the only
# PNG form Windows reads in icons. Needs ImageMagick; the result is committed,
# so building never runs this.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for s in 16 24 32 48 64 128 256; do
  convert src/ui/logo.png -resize "${s}x${s}" -depth 8 "PNG32:$tmp/i$s.png"
done
python3 - "$tmp" src/app/windows/brindlex.ico <<'PY'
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
echo "wrote src/app/windows/brindlex.ico"
