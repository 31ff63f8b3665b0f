#!/usr/bin/python3
"""Draws the updater's icon set: packaging/icons/tamby-update-<size>.png for
128, 64, 48, 32 and 16 pixels, 32-bit RGBA. The program embeds them as its
window icon and packaging installs them into the hicolor theme. The same
images, unchanged, make packaging/icons/tamby-update.ico, the icon group of
the Windows program (PNG-compressed icon images, largest first).

Run from anywhere: scripts/make_icons.py. Needs python3-pil (Debian). The
output is committed; the build does not run this script.
"""
import pathlib
import struct

from PIL import Image, ImageDraw

SIZES = (128, 64, 48, 32, 16)
RED = (0xB3, 0x15, 0x15, 0xFF)
DARK = (0x7A, 0x0C, 0x0C, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF, 0xFF)
ROOT = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "packaging" / "icons"


def draw_icon(size):
    """A red tile with a short keyboard and an arrow pointing into it."""
    big = size * 8
    u = big / 32  # drawing unit: the design is laid out on a 32 x 32 grid
    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle([u, u, 31 * u, 31 * u], radius=6 * u, fill=RED)

    # Keyboard: three white keys, two black keys, on a dark base.
    x0, x1, y0, y1 = 6 * u, 26 * u, 15 * u, 27 * u
    draw.rounded_rectangle([x0 - u, y0 - u, x1 + u, y1 + u], radius=1.5 * u, fill=DARK)
    kw = (x1 - x0) / 3
    for i in range(3):
        draw.rounded_rectangle([x0 + i * kw + 0.4 * u, y0, x0 + (i + 1) * kw - 0.4 * u, y1],
                               radius=u, fill=WHITE)
    for i in (1, 2):
        cx = x0 + i * kw
        draw.rectangle([cx - 1.8 * u, y0, cx + 1.8 * u, y0 + 7 * u], fill=DARK)

    # Arrow from above: the new OS going into the instrument.
    draw.rectangle([14 * u, 4 * u, 18 * u, 9 * u], fill=WHITE)
    draw.polygon([(10 * u, 8.5 * u), (22 * u, 8.5 * u), (16 * u, 13.5 * u)], fill=WHITE)
    return image.resize((size, size), Image.LANCZOS)


def write_icon_group(pngs, path):
    """An .ico file whose images are the given PNG files, as they are."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    entries, images = b"", b""
    offset = len(header) + 16 * len(pngs)
    for size, data in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data),
                               offset + len(images))
        images += data
    path.write_bytes(header + entries + images)
    print(f"wrote {path}")


def main():
    OUTPUT.mkdir(parents=True, exist_ok=True)
    pngs = []
    for size in SIZES:
        path = OUTPUT / f"tamby-update-{size}.png"
        draw_icon(size).save(path, optimize=True)
        print(f"wrote {path}")
        pngs.append((size, path.read_bytes()))
    write_icon_group(pngs, OUTPUT / "tamby-update.ico")


if __name__ == "__main__":
    main()
