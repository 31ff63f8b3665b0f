#!/usr/bin/python3
"""Draws the updater's logo: app/tamby_logo.xpm, 285 x 60 pixels, two
characters per pixel, on the panel's red (#B31515); and the same drawing at
twice the size, 570 x 120, for desktops scaled to 200 %:
app/tamby_logo_2x.png.

Run from anywhere: scripts/make_logo.py. Needs python3-pil and fonts-dejavu-core
(Debian). The output is committed; the build does not run this script.
"""
import pathlib
import string

from PIL import Image, ImageDraw, ImageFont

WIDTH, HEIGHT = 285, 60
SCALE = 4  # drawn large, then scaled down for smooth edges
BACKGROUND = (0xB3, 0x15, 0x15)
WHITE = (0xFF, 0xFF, 0xFF)
SOFT = (0xF6, 0xCF, 0xCF)
DARK = (0x7A, 0x0C, 0x0C)
FONTS = pathlib.Path("/usr/share/fonts/truetype/dejavu")
ROOT = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "app" / "tamby_logo.xpm"
OUTPUT_2X = ROOT / "app" / "tamby_logo_2x.png"
# Characters an XPM pixel code may use (no quote, no backslash).
CODE_CHARS = "".join(c for c in string.printable[:94] if c not in "\"\\")


def s(v):
    return int(round(v * SCALE))


def draw_keys(draw, x0, y0, w, h):
    """A short keyboard: five white keys with four black keys between them."""
    keys = 5
    kw = w / keys
    draw.rounded_rectangle([s(x0 - 2), s(y0 - 2), s(x0 + w + 2), s(y0 + h + 2)],
                           radius=s(4), fill=DARK)
    for i in range(keys):
        left = x0 + i * kw
        draw.rounded_rectangle([s(left + 0.6), s(y0), s(left + kw - 0.6), s(y0 + h)],
                               radius=s(2), fill=WHITE)
    for i in (1, 2, 4):
        cx = x0 + i * kw
        draw.rounded_rectangle([s(cx - kw * 0.3), s(y0), s(cx + kw * 0.3), s(y0 + h * 0.58)],
                               radius=s(1.2), fill=DARK)


def render(factor=1):
    big = Image.new("RGB", (s(WIDTH), s(HEIGHT)), BACKGROUND)
    draw = ImageDraw.Draw(big)
    draw_keys(draw, 14, 13, 40, 34)

    title = ImageFont.truetype(str(FONTS / "DejaVuSans-Bold.ttf"), s(24))
    subtitle = ImageFont.truetype(str(FONTS / "DejaVuSans.ttf"), s(13))
    text_x = s(70)
    draw.text((text_x, s(9)), "Sorvel Tamby", font=title, fill=WHITE)
    draw.line([text_x, s(39), s(WIDTH - 14), s(39)], fill=SOFT, width=s(1))
    draw.text((text_x, s(42)), "OS Update", font=subtitle, fill=SOFT)
    return big.resize((WIDTH * factor, HEIGHT * factor), Image.LANCZOS)


def to_xpm(image):
    # Anti-aliasing gives many shades; keep them within what two characters
    # per pixel can name and give the field its exact colour back.
    paletted = image.quantize(colors=256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
    palette = paletted.getpalette()[: 3 * 256]
    colours = [tuple(palette[i:i + 3]) for i in range(0, len(palette), 3)]
    field = paletted.getpixel((0, 0))
    colours[field] = BACKGROUND
    used = sorted(set(paletted.getdata()))
    codes = {}
    for n, index in enumerate(used):
        codes[index] = CODE_CHARS[n // len(CODE_CHARS)] + CODE_CHARS[n % len(CODE_CHARS)]
    lines = ['/* XPM */', 'static const char *tamby_xpm[] = {',
             f'"{WIDTH} {HEIGHT} {len(used)} 2",']
    for index in used:
        r, g, b = colours[index]
        lines.append(f'"{codes[index]} c #{r:02X}{g:02X}{b:02X}",')
    for y in range(HEIGHT):
        row = "".join(codes[paletted.getpixel((x, y))] for x in range(WIDTH))
        lines.append(f'"{row}"' + ("," if y < HEIGHT - 1 else ""))
    lines.append("};")
    return "\n".join(lines) + "\n"


def main():
    OUTPUT.write_text(to_xpm(render()), encoding="ascii")
    print(f"wrote {OUTPUT}")
    # Without the time stamps and names PIL would add: the same bytes each run.
    render(2).save(OUTPUT_2X, optimize=True)
    print(f"wrote {OUTPUT_2X}")


if __name__ == "__main__":
    main()
