"""Synthetic number plates, plate crops and street scenes.

Everything is drawn from fonts shipped by Debian packages; all randomness comes
from the numpy Generator passed in, so a seed reproduces a sample exactly.
"""
import math
import os

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

DIGITS = "0123456789"
LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
# Letters that regions leave out because they look like digits (I/1, O/0, Q/O).
LETTERS_CN = LETTERS.replace("I", "").replace("O", "")
LETTERS_US = LETTERS_CN.replace("Q", "")
LETTERS_UK = LETTERS.replace("I", "").replace("Q", "")
# Province abbreviations of Chinese plates (first character).
CN_PROVINCES = "京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼"

LATIN_FONT_CANDIDATES = [
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Bold.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Regular.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Medium.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Bold.ttf",
    "/usr/share/fonts/opentype/b612/B612-Bold.otf",
    "/usr/share/fonts/opentype/b612/B612Mono-Bold.otf",
    "/usr/share/fonts/opentype/bebas-neue/BebasNeue-Bold.otf",
    "/usr/share/fonts/opentype/bebas-neue/BebasNeue-Regular.otf",
    "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf",
    "/usr/share/fonts/truetype/freefont/FreeMonoBold.ttf",
    "/usr/share/fonts/truetype/open-sans/OpenSans-CondBold.ttf",
    "/usr/share/fonts/truetype/open-sans/OpenSans-Bold.ttf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSansNarrow-Bold.otf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSansNarrow-Regular.otf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSans-Bold.otf",
    "/usr/share/fonts/opentype/urw-base35/NimbusMonoPS-Bold.otf",
    "/usr/share/fonts/opentype/league-spartan/LeagueSpartan-Bold.otf",
    # DIN and highway-sign lettering: what many real plates are drawn in
    "/usr/share/fonts/truetype/opendin/OSP-DIN.ttf",
    "/usr/share/fonts/truetype/roadgeek/RG2014B.ttf",
    "/usr/share/fonts/truetype/roadgeek/RG2014C.ttf",
    "/usr/share/fonts/truetype/roadgeek/RG2014D.ttf",
    "/usr/share/fonts/truetype/roadgeek/RG2014E.ttf",
    "/usr/share/fonts/truetype/roadgeek/RG2014EM.ttf",
]
CJK_FONT_CANDIDATES = [
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSerifCJK-Bold.ttc",
]
SMALL_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

LATIN_FONTS = [f for f in LATIN_FONT_CANDIDATES if os.path.exists(f)]
CJK_FONTS = [f for f in CJK_FONT_CANDIDATES if os.path.exists(f)]
if not LATIN_FONTS:
    raise SystemExit("no Latin fonts found: install fonts-dejavu fonts-liberation")

_font_cache = {}


def font(path, size):
    key = (path, size)
    f = _font_cache.get(key)
    if f is None:
        f = ImageFont.truetype(path, size)
        _font_cache[key] = f
    return f


def _glyph(fpath, ch):
    """The glyph's ink cropped and scaled to 32 pixels high, keeping its width, in 0..1."""
    img = Image.new("L", (120, 120), 0)
    ImageDraw.Draw(img).text((10, 10), ch, font=font(fpath, 64), fill=255)
    a = np.asarray(img)
    ys, xs = np.nonzero(a > 127)
    a = a[ys.min():ys.max() + 1, xs.min():xs.max() + 1]
    w = max(1, round(a.shape[1] * 32 / a.shape[0]))
    return np.asarray(Image.fromarray(a).resize((w, 32), Image.BILINEAR), np.float32) / 255


def _draws_o_as_zero(fpath):
    # Several DIN, highway-sign and condensed faces use one outline for both. Width counts:
    # on a plate the 0 stands beside other digits of its font. The mean difference is at most
    # 0.03 for those faces and at least 0.06 for every other font.
    o, z = _glyph(fpath, "O"), _glyph(fpath, "0")
    w = max(o.shape[1], z.shape[1])

    def centred(a):
        left = (w - a.shape[1]) // 2
        return np.pad(a, ((0, 0), (left, w - a.shape[1] - left)))

    return float(np.abs(centred(o) - centred(z)).mean()) < 0.045


# A text with the letter O drawn in one of these could only be labelled by guessing.
O_LIKE_ZERO_FONTS = frozenset(f for f in LATIN_FONTS if _draws_o_as_zero(f))


def _font_for(fpath, text):
    """fpath, or the next listed font that tells the text's O from 0. Draws nothing from the
    generator, so the rest of a seeded stream stays as it was."""
    if "O" not in text or fpath not in O_LIKE_ZERO_FONTS:
        return fpath
    i = LATIN_FONTS.index(fpath)
    for k in range(1, len(LATIN_FONTS)):
        f = LATIN_FONTS[(i + k) % len(LATIN_FONTS)]
        if f not in O_LIKE_ZERO_FONTS:
            return f
    raise SystemExit("every Latin font draws O like 0: install fonts-dejavu")


def vocab_chars():
    return list(DIGITS + LETTERS + CN_PROVINCES)


# ---------------------------------------------------------------- plate texts

def _fill(rng, pattern, letters=LETTERS):
    """L letter, D digit, X letter or digit; anything else is literal."""
    out = []
    for c in pattern:
        if c == "L":
            out.append(letters[rng.integers(len(letters))])
        elif c == "D":
            out.append(DIGITS[rng.integers(10)])
        elif c == "X":
            out.append((letters + DIGITS)[rng.integers(len(letters) + 10)])
        elif c == "P":
            out.append(CN_PROVINCES[rng.integers(len(CN_PROVINCES))])
        else:
            out.append(c)
    return "".join(out)


EU_PATTERNS = [
    ("F", "LL-DDD-LL"), ("D", "LL LL DDDD"), ("D", "L LL DDD"), ("D", "LLL L DD"),
    ("D", "LL-LL DDDD"), ("I", "LL DDDLL"), ("E", "DDDD LLL"), ("PL", "LL DDDDD"),
    ("PL", "LLL DDLL"), ("NL", "DD-LLL-D"), ("NL", "LL-DDD-L"), ("B", "D-LLL-DDD"),
    ("A", "L DDDD L"), ("CZ", "DLD DDDD"), ("P", "DD-LL-DD"), ("P", "LL-DD-LL"),
    ("S", "LLL DDL"), ("FIN", "LLL-DDD"), ("DK", "LL DD DDD"), ("H", "LLL-DDD"),
    ("RO", "LL DD LLL"), ("SK", "LL-DDDLL"), ("HR", "LL DDD-LL"), ("IRL", "DDD-L-DDDD"),
    ("GR", "LLL-DDDD"), ("BG", "L DDDD LL"), ("SLO", "LL LL-DDD"), ("L", "LL DDDD"),
    ("LT", "LLL DDD"), ("LV", "LL-DDDD"), ("EST", "DDD LLL"), ("N", "LL DDDDD"),
    ("CH", "LL DDDDDD"), ("UA", "LL DDDD LL"), ("SRB", "LL DDD-LL"),
]
UK_PATTERNS = ["LLDD LLL"]
US_PATTERNS = ["LLL DDDD", "DLLL DDD", "LLL-DDDD", "DDD LLL", "LLL DDD", "DLLLDDD",
               "LL DDDDD", "DDD-LLL", "LLDDDDD", "DDDDDD", "LLLDDD", "LDD LLL", "XXXXXX",
               "DXXXD", "LLL-DDD", "DDD DDD"]
US_STATES = ["CALIFORNIA", "TEXAS", "FLORIDA", "NEW YORK", "OHIO", "ARIZONA", "NEVADA",
             "GEORGIA", "ILLINOIS", "MICHIGAN", "OREGON", "WASHINGTON", "COLORADO", "UTAH",
             "VIRGINIA", "NEW JERSEY", "MARYLAND", "KANSAS", "IOWA", "MAINE", "IDAHO"]
US_SLOGANS = ["SUNSHINE STATE", "THE LONE STAR STATE", "EMPIRE STATE", "GRAND CANYON STATE",
              "dmv.ca.gov", "LAND OF LINCOLN", "PURE MICHIGAN", "GARDEN STATE", "",
              "THE GREAT STATE", "EVERGREEN STATE", "VACATIONLAND", "FAMOUS POTATOES"]
MERCOSUR = [("BRASIL", "LLLDLDD"), ("BRASIL", "LLL DLDD"), ("ARGENTINA", "LL DDD LL"),
            ("URUGUAY", "LLL DDDD"), ("PARAGUAY", "LLLL DDD")]
OTHER_PATTERNS = ["LDDDLL DD", "LDDDLL DDD", "LL DDDD LL", "DDLLDDDD", "LLL DDD", "DD LL DD",
                  "L DDD LL", "LLDD LLDD", "DDDD", "LLL DDDD", "DDD LL DDD", "LL-DDDD-LL"]


def clean(text):
    return "".join(c for c in text if c in DIGITS or c in LETTERS or c in CN_PROVINCES)


# ---------------------------------------------------------------- plate drawing

def _rand_color(rng, lo=0, hi=255, muted=False):
    c = rng.integers(lo, hi + 1, 3).astype(np.float32)
    if muted:
        c = c * 0.45 + c.mean() * 0.55
    return tuple(int(v) for v in c)


def _text_layer(rng, text, fpath, box_w, box_h, stretch):
    """Render text tight, then scale it to fit the box; returns an L mask."""
    f = font(fpath, 96)
    l, t, r, b = f.getbbox(text)
    w, h = max(1, r - l), max(1, b - t)
    img = Image.new("L", (w + 8, h + 8), 0)
    ImageDraw.Draw(img).text((4 - l, 4 - t), text, font=f, fill=255)
    th = box_h
    tw = int(w * th / h * stretch)
    if tw > box_w:
        tw = box_w
    tw = max(4, tw)
    return img.resize((tw, max(4, th)), Image.BILINEAR)


def _paste_text(plate, rng, text, fpath, x0, y0, box_w, box_h, color, stretch, align="center"):
    m = _text_layer(rng, text, fpath, box_w, box_h, stretch)
    if align == "center":
        x = x0 + (box_w - m.width) // 2
    else:
        x = x0
    y = y0 + (box_h - m.height) // 2
    plate.paste(Image.new("RGB", m.size, color), (x, y), m)


def _eu_band(d, rng, x0, y0, w, h, code):
    d.rectangle([x0, y0, x0 + w, y0 + h], fill=(0, 51, 153))
    cx, cy, r = x0 + w / 2, y0 + h * 0.3, w * 0.28
    for k in range(12):
        a = 2 * math.pi * k / 12
        sx, sy = cx + r * math.cos(a), cy + r * math.sin(a)
        d.ellipse([sx - w * 0.05, sy - w * 0.05, sx + w * 0.05, sy + w * 0.05], fill=(255, 204, 0))
    f = font(SMALL_FONT, max(8, int(h * 0.3 if len(code) < 3 else h * 0.22)))
    l, t, r2, b = f.getbbox(code)
    d.text((cx - (r2 - l) / 2 - l, y0 + h * 0.62 - t), code, font=f, fill=(255, 255, 255))


def render_plate(rng, kind=None, H=72, text=None):
    """Returns (RGB PIL image of the flat plate, label text, kind); H is its height.
    text, for the eu kind only, replaces the random registration."""
    kinds = ["eu", "eu", "eu", "uk", "us", "us", "us", "mercosur", "mercosur", "br_old",
             "ar_old", "cn", "cn", "ru", "tworow", "generic", "generic"]
    if kind is None:
        kind = kinds[rng.integers(len(kinds))]
    fpath = LATIN_FONTS[rng.integers(len(LATIN_FONTS))]
    stretch = float(rng.uniform(0.75, 1.2))
    border = int(rng.integers(0, 5))
    if kind == "eu":
        code, pat = EU_PATTERNS[rng.integers(len(EU_PATTERNS))]
        raw = _fill(rng, pat) if text is None else text
        fpath = _font_for(fpath, raw)
        W = int(H * rng.uniform(4.0, 4.8))
        bg = (255, 255, 255) if rng.random() < 0.8 else (250, 205, 20)
        if code == "NL":
            bg = (250, 200, 20)
        img = Image.new("RGB", (W, H), bg)
        d = ImageDraw.Draw(img)
        bw = int(H * 0.42)
        _eu_band(d, rng, 0, 0, bw, H - 1, code)
        if border:
            d.rectangle([0, 0, W - 1, H - 1], outline=(0, 0, 0), width=border)
        _paste_text(img, rng, raw, fpath, bw + 8, int(H * 0.13), W - bw - 16, int(H * 0.74),
                    (10, 10, 10), stretch)
    elif kind == "uk":
        raw = _fill(rng, UK_PATTERNS[0], LETTERS_UK)
        fpath = _font_for(fpath, raw)
        W = int(H * rng.uniform(4.2, 4.8))
        bg = (255, 255, 255) if rng.random() < 0.5 else (250, 205, 0)
        img = Image.new("RGB", (W, H), bg)
        d = ImageDraw.Draw(img)
        x0 = 8
        if rng.random() < 0.5:
            bw = int(H * 0.4)
            d.rectangle([0, 0, bw, H - 1], fill=(0, 51, 153) if rng.random() < 0.7 else (0, 110, 60))
            f = font(SMALL_FONT, max(8, int(H * 0.24)))
            d.text((6, H * 0.6), "UK" if rng.random() < 0.6 else "GB", font=f, fill=(255, 255, 255))
            x0 = bw + 8
        if border:
            d.rectangle([0, 0, W - 1, H - 1], outline=(0, 0, 0), width=border)
        _paste_text(img, rng, raw, fpath, x0, int(H * 0.13), W - x0 - 8, int(H * 0.74),
                    (10, 10, 10), stretch)
    elif kind == "us":
        raw = _fill(rng, US_PATTERNS[rng.integers(len(US_PATTERNS))], LETTERS_US)
        fpath = _font_for(fpath, raw)
        W = int(H * rng.uniform(1.8, 2.1))
        r = rng.random()
        if r < 0.5:
            bg = (245, 245, 240)
        elif r < 0.7:
            bg = _rand_color(rng, 180, 255)
        else:
            bg = (int(rng.integers(200, 256)), int(rng.integers(200, 256)), int(rng.integers(150, 256)))
        img = Image.new("RGB", (W, H), bg)
        d = ImageDraw.Draw(img)
        # faint scenery/gradient
        if rng.random() < 0.5:
            arr = np.array(img).astype(np.float32)
            grad = np.linspace(0, 1, H)[:, None, None] * np.array(_rand_color(rng, 0, 255))[None, None, :]
            arr = arr * 0.75 + grad * 0.25
            img = Image.fromarray(arr.clip(0, 255).astype(np.uint8))
            d = ImageDraw.Draw(img)
        tcol = [(20, 30, 120), (150, 20, 20), (10, 10, 10), (10, 80, 30)][rng.integers(4)]
        state = US_STATES[rng.integers(len(US_STATES))]
        hcol = [(150, 20, 20), (20, 30, 120), (10, 10, 10)][rng.integers(3)]
        _paste_text(img, rng, state, fpath if rng.random() < 0.5 else SMALL_FONT, 10, 4, W - 20,
                    int(H * 0.17), hcol, 1.0)
        slogan = US_SLOGANS[rng.integers(len(US_SLOGANS))]
        if slogan:
            _paste_text(img, rng, slogan, SMALL_FONT, 16, int(H * 0.85), W - 32, int(H * 0.11),
                        tcol, 1.0)
        if border:
            d.rounded_rectangle([0, 0, W - 1, H - 1], radius=8, outline=tcol, width=border)
        _paste_text(img, rng, raw, fpath, 8, int(H * 0.24), W - 16, int(H * 0.56), tcol, stretch)
        if rng.random() < 0.4:  # registration sticker
            sx = int(rng.choice([6, W - 30]))
            d.rectangle([sx, 6, sx + 22, 22], fill=_rand_color(rng))
    elif kind == "mercosur":
        country, pat = MERCOSUR[rng.integers(len(MERCOSUR))]
        raw = _fill(rng, pat)
        fpath = _font_for(fpath, raw)
        W = int(H * rng.uniform(3.0, 3.3))
        img = Image.new("RGB", (W, H), (250, 250, 250))
        d = ImageDraw.Draw(img)
        bh = int(H * 0.24)
        d.rectangle([0, 0, W, bh], fill=(0, 51, 160))
        f = font(SMALL_FONT, int(bh * 0.6))
        d.text((W * 0.35, bh * 0.15), country, font=f, fill=(255, 255, 255))
        d.rectangle([6, 4, 6 + bh * 1.2, bh - 4], fill=(255, 255, 255))
        d.rectangle([W - 6 - bh * 1.3, 4, W - 6, bh - 4], fill=_rand_color(rng))
        d.rectangle([0, 0, W - 1, H - 1], outline=(0, 0, 0), width=max(2, border))
        _paste_text(img, rng, raw, fpath, 8, bh + 6, W - 16, H - bh - 14, (10, 10, 10), stretch)
    elif kind == "br_old":
        raw = _fill(rng, "LLL-DDDD")
        fpath = _font_for(fpath, raw)
        W = int(H * rng.uniform(3.0, 3.4))
        bg = (200, 200, 200) if rng.random() < 0.7 else (180, 30, 30)
        tc = (20, 20, 20) if bg[1] > 100 else (240, 240, 240)
        img = Image.new("RGB", (W, H), bg)
        d = ImageDraw.Draw(img)
        city = ["SAO PAULO", "RIO DE JANEIRO", "CURITIBA", "BELO HORIZONTE", "RECIFE"][rng.integers(5)]
        _paste_text(img, rng, "SP - " + city, SMALL_FONT, 10, 4, W - 20, int(H * 0.17), tc, 1.0)
        d.rectangle([0, 0, W - 1, H - 1], outline=tc, width=3)
        _paste_text(img, rng, raw, fpath, 8, int(H * 0.26), W - 16, int(H * 0.66), tc, stretch)
    elif kind == "ar_old":
        raw = _fill(rng, "LLL DDD")
        fpath = _font_for(fpath, raw)
        W = int(H * rng.uniform(3.0, 3.6))
        img = Image.new("RGB", (W, H), (15, 15, 15))
        d = ImageDraw.Draw(img)
        d.rectangle([0, 0, W - 1, H - 1], outline=(230, 230, 230), width=3)
        _paste_text(img, rng, "ARGENTINA", SMALL_FONT, 10, 4, W - 20, int(H * 0.15), (230, 230, 230), 1.0)
        _paste_text(img, rng, raw, fpath, 8, int(H * 0.24), W - 16, int(H * 0.68), (235, 235, 235), stretch)
    elif kind == "cn":
        prov = CN_PROVINCES[rng.integers(len(CN_PROVINCES))]
        rest = LETTERS_CN[rng.integers(len(LETTERS_CN))]
        rest += _fill(rng, "XXXXX" if rng.random() < 0.5 else "DDDDD", LETTERS_CN)
        raw = prov + rest
        W = int(H * rng.uniform(3.0, 3.3))
        r = rng.random()
        if r < 0.75:
            bg, tc = (20, 60, 200), (245, 245, 245)
        elif r < 0.9:
            bg, tc = (240, 190, 20), (10, 10, 10)
        else:
            bg, tc = (245, 245, 245), (10, 10, 10)
        img = Image.new("RGB", (W, H), bg)
        d = ImageDraw.Draw(img)
        d.rounded_rectangle([3, 3, W - 4, H - 4], radius=6, outline=tc, width=3)
        cjk = CJK_FONTS[rng.integers(len(CJK_FONTS))] if CJK_FONTS else fpath
        cw = (W - 24) // 7
        _paste_text(img, rng, prov, cjk, 10, int(H * 0.14), cw, int(H * 0.72), tc, 1.0)
        _paste_text(img, rng, rest[0], fpath, 10 + cw, int(H * 0.14), cw, int(H * 0.72), tc, stretch)
        d.ellipse([10 + 2 * cw - 4, H / 2 - 4, 10 + 2 * cw + 4, H / 2 + 4], fill=tc)
        _paste_text(img, rng, rest[1:], fpath, 14 + 2 * cw, int(H * 0.14), W - 24 - 2 * cw,
                    int(H * 0.72), tc, stretch)
    elif kind == "ru":
        raw = _fill(rng, "LDDDLL")
        raw = "".join(c if c in DIGITS else "ABEKMHOPCTYX"[rng.integers(12)] for c in raw)
        fpath = _font_for(fpath, raw)
        reg = _fill(rng, "DD" if rng.random() < 0.5 else "DDD")
        W = int(H * rng.uniform(4.3, 4.8))
        img = Image.new("RGB", (W, H), (250, 250, 250))
        d = ImageDraw.Draw(img)
        d.rectangle([0, 0, W - 1, H - 1], outline=(0, 0, 0), width=3)
        rx = int(W * 0.76)
        d.line([rx, 0, rx, H], fill=(0, 0, 0), width=3)
        _paste_text(img, rng, raw, fpath, 8, int(H * 0.12), rx - 16, int(H * 0.76), (10, 10, 10), stretch)
        _paste_text(img, rng, reg, fpath, rx + 4, int(H * 0.06), W - rx - 8, int(H * 0.55), (10, 10, 10), 1.0)
        _paste_text(img, rng, "RUS", SMALL_FONT, rx + 4, int(H * 0.66), W - rx - 8, int(H * 0.2), (10, 10, 10), 1.0)
        raw = raw + reg
    elif kind == "tworow":
        top = _fill(rng, ["LL", "LLL", "DDL", "LL D", "LDD"][rng.integers(5)])
        bot = _fill(rng, ["DDDD", "DDD", "DDDDD", "DDLL", "LDDD"][rng.integers(5)])
        raw = top + bot
        fpath = _font_for(fpath, raw)
        W = int(H * rng.uniform(1.3, 2.0))
        bg, tc = [((250, 250, 250), (10, 10, 10)), ((250, 205, 20), (10, 10, 10)),
                  ((20, 60, 200), (245, 245, 245)), ((15, 15, 15), (240, 240, 240))][rng.integers(4)]
        img = Image.new("RGB", (W, H), bg)
        d = ImageDraw.Draw(img)
        d.rectangle([0, 0, W - 1, H - 1], outline=tc, width=max(2, border))
        _paste_text(img, rng, top, fpath, 8, 6, W - 16, int(H * 0.42), tc, stretch)
        _paste_text(img, rng, bot, fpath, 8, int(H * 0.52), W - 16, int(H * 0.42), tc, stretch)
        raw = top + " " + bot
    else:  # generic
        raw = _fill(rng, OTHER_PATTERNS[rng.integers(len(OTHER_PATTERNS))])
        fpath = _font_for(fpath, raw)
        W = int(H * rng.uniform(2.0, 5.0))
        if rng.random() < 0.5:
            bg = _rand_color(rng, 170, 255)
            tc = _rand_color(rng, 0, 70)
        else:
            bg = _rand_color(rng, 0, 90)
            tc = _rand_color(rng, 190, 255)
        img = Image.new("RGB", (W, H), bg)
        d = ImageDraw.Draw(img)
        if border:
            d.rectangle([0, 0, W - 1, H - 1], outline=tc, width=border)
        _paste_text(img, rng, raw, fpath, 8, int(H * 0.12), W - 16, int(H * 0.76), tc, stretch)
    # screws / dirt
    if rng.random() < 0.3:
        d = ImageDraw.Draw(img)
        for sx in (0.2, 0.8):
            x, y = img.width * sx, img.height * 0.08
            d.ellipse([x - 3, y - 3, x + 3, y + 3], fill=(120, 120, 120))
    return img, clean(raw), kind


# ---------------------------------------------------------------- backgrounds

# Photographs (RGB arrays) that backgrounds may be cut from; filled by realistic.enable(),
# empty by default so that the seeded held-out sets stay as they were.
PHOTOS = []
PHOTO_FRAC = 0.5


def photo_crop(rng, w, h):
    """A w x h piece of a random photograph at a random scale, sometimes mirrored."""
    ph = PHOTOS[rng.integers(len(PHOTOS))]
    H, W = ph.shape[:2]
    cw = max(8, int(min(W, H * w / h) * rng.uniform(0.1, 1.0)))
    cw, ch = min(cw, W), min(max(8, int(cw * h / w)), H)
    x, y = int(rng.integers(0, W - cw + 1)), int(rng.integers(0, H - ch + 1))
    piece = ph[y:y + ch, x:x + cw]
    if rng.random() < 0.5:
        piece = piece[:, ::-1]
    return cv2.resize(np.ascontiguousarray(piece), (w, h),
                      interpolation=cv2.INTER_AREA if cw > w else cv2.INTER_LINEAR)


def background(rng, w, h):
    """A varied texture: gradients, blobs, rectangles, lines, noise; or, when PHOTOS is
    filled, sometimes a piece of a photograph."""
    if PHOTOS and rng.random() < PHOTO_FRAC:
        return photo_crop(rng, w, h)
    r = rng.random()
    base = np.empty((h, w, 3), np.float32)
    c1 = np.array(_rand_color(rng, muted=rng.random() < 0.7), np.float32)
    c2 = np.array(_rand_color(rng, muted=rng.random() < 0.7), np.float32)
    t = np.linspace(0, 1, h if rng.random() < 0.5 else w, dtype=np.float32)
    if t.shape[0] == h:
        base[:] = (c1[None, None] * (1 - t[:, None, None]) + c2[None, None] * t[:, None, None])
    else:
        base[:] = (c1[None, None] * (1 - t[None, :, None]) + c2[None, None] * t[None, :, None])
    img = base
    # low-frequency noise
    sw, sh = max(2, w // int(rng.integers(8, 64))), max(2, h // int(rng.integers(8, 64)))
    noise = rng.normal(0, rng.uniform(5, 40), (sh, sw, 3)).astype(np.float32)
    img = img + cv2.resize(noise, (w, h), interpolation=cv2.INTER_CUBIC)
    img = img.clip(0, 255).astype(np.uint8)
    n = int(rng.integers(0, 12)) if r < 0.8 else int(rng.integers(10, 40))
    for _ in range(n):
        col = _rand_color(rng, muted=rng.random() < 0.6)
        kind = rng.random()
        x0, y0 = int(rng.integers(-w // 4, w)), int(rng.integers(-h // 4, h))
        if kind < 0.45:
            x1, y1 = x0 + int(rng.integers(4, max(5, w // 2))), y0 + int(rng.integers(4, max(5, h // 2)))
            cv2.rectangle(img, (x0, y0), (x1, y1), col, -1 if rng.random() < 0.7 else int(rng.integers(1, 5)))
        elif kind < 0.7:
            cv2.circle(img, (x0, y0), int(rng.integers(3, max(4, min(w, h) // 3))), col, -1)
        else:
            x1, y1 = int(rng.integers(0, w)), int(rng.integers(0, h))
            cv2.line(img, (x0, y0), (x1, y1), col, int(rng.integers(1, 6)))
    if rng.random() < 0.3:
        _random_text(rng, img)
    return img


def _random_text(rng, img, count=None):
    """Text that is not a plate: words on signs, lines of characters."""
    h, w = img.shape[:2]
    pil = Image.fromarray(img)
    d = ImageDraw.Draw(pil)
    for _ in range(count if count is not None else int(rng.integers(1, 4))):
        n = int(rng.integers(3, 14))
        txt = "".join((LETTERS + LETTERS.lower() + " ")[rng.integers(53)] for _ in range(n))
        size = int(rng.integers(8, max(9, h // 6)))
        f = font(LATIN_FONTS[rng.integers(len(LATIN_FONTS))], size)
        x, y = int(rng.integers(0, max(1, w - size))), int(rng.integers(0, max(1, h - size)))
        if rng.random() < 0.5:
            l, t, r, b = d.textbbox((x, y), txt, font=f)
            d.rectangle([l - 4, t - 4, r + 4, b + 4], fill=_rand_color(rng))
        d.text((x, y), txt, font=f, fill=_rand_color(rng))
    img[:] = np.asarray(pil)


# ---------------------------------------------------------------- photometric

def photometric(rng, img, diff, blur_scale=1.0):
    """Blur, noise, light, glare and JPEG on a uint8 RGB array; diff in 0..1.
    blur_scale shrinks the blur for images that are already small."""
    img = img.astype(np.float32)
    h, w = img.shape[:2]
    if rng.random() < 0.3 + 0.5 * diff:  # glare or shadow
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        rx, ry = rng.uniform(0.1, 0.6) * w, rng.uniform(0.1, 0.8) * h
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        m = np.exp(-(((xx - cx) / rx) ** 2 + ((yy - cy) / ry) ** 2))
        amp = rng.uniform(-120, 160) * diff
        img = img + m[..., None] * amp
    # contrast / brightness / colour cast
    c = rng.uniform(1 - 0.6 * diff, 1 + 0.3 * diff)
    b = rng.uniform(-60, 50) * diff
    cast = rng.uniform(1 - 0.25 * diff, 1 + 0.25 * diff, 3)
    img = (img - 128) * c + 128 + b
    img = img * cast[None, None]
    if rng.random() < 0.25 * diff:  # low light
        g = rng.uniform(1.3, 2.2)
        img = 255 * (img.clip(0, 255) / 255) ** g
    img = img.clip(0, 255).astype(np.uint8)
    if rng.random() < 0.6 * diff + 0.1:
        if rng.random() < 0.6:
            s = rng.uniform(0.3, 0.3 + 1.5 * diff) * blur_scale
            img = cv2.GaussianBlur(img, (0, 0), s)
        else:
            k = max(2, int(rng.integers(3, 3 + int(5 * diff) + 1) * blur_scale))
            kern = np.zeros((k, k), np.float32)
            kern[k // 2, :] = 1.0 / k
            M = cv2.getRotationMatrix2D((k / 2 - 0.5, k / 2 - 0.5), rng.uniform(0, 180), 1)
            kern = cv2.warpAffine(kern, M, (k, k))
            kern /= max(kern.sum(), 1e-6)
            img = cv2.filter2D(img, -1, kern)
    if rng.random() < 0.2 + 0.6 * diff:
        sigma = rng.uniform(1, 4 + 14 * diff)
        img = (img.astype(np.float32) + rng.normal(0, sigma, img.shape)).clip(0, 255).astype(np.uint8)
    if rng.random() < 0.2 + 0.6 * diff:
        q = int(rng.integers(int(90 - 70 * diff), 96))
        ok, enc = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, q])
        img = cv2.imdecode(enc, cv2.IMREAD_UNCHANGED)
    return img


def pil_resize(arr, size):
    """The engines' resize: PIL bilinear (antialiased when shrinking) of RGB."""
    return np.asarray(Image.fromarray(arr).resize(size, Image.BILINEAR))


# ---------------------------------------------------------------- reader crops

def plate_quad(rng, pw, ph, diff):
    """Corners of the warped plate inside a canvas; returns (dst quad, canvas size)."""
    scale = 1.0
    ang = rng.normal(0, 2 + 6 * diff)
    yaw = rng.uniform(-0.35, 0.35) * diff  # horizontal foreshortening
    pitch = rng.uniform(-0.2, 0.2) * diff
    src = np.array([[0, 0], [pw, 0], [pw, ph], [0, ph]], np.float32)
    c = src.mean(0)
    q = src - c
    # foreshortening: one side shorter
    q[:, 1] *= 1 + yaw * np.sign(q[:, 0]) * np.array([1, 1, 1, 1])
    q[:, 0] *= 1 + pitch * np.sign(q[:, 1])
    q[:, 0] *= rng.uniform(0.85, 1.15)  # aspect jitter
    q += rng.normal(0, 0.015 * diff * pw, q.shape)
    a = math.radians(ang)
    R = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]], np.float32)
    q = q @ R.T * scale
    return src, q.astype(np.float32)


def reader_sample(rng, diff, out_w, out_h, kind=None, render=None):
    """One reader training crop as it would come out of a detector box; render, when given,
    draws the plate instead of render_plate."""
    plate, label, kind = (render or render_plate)(rng, kind)
    pw, ph = plate.size
    src, q = plate_quad(rng, pw, ph, diff)
    minx, miny = q.min(0)
    maxx, maxy = q.max(0)
    bw, bh = maxx - minx, maxy - miny
    # detector-like box: jitter each side
    jl, jr = rng.uniform(-0.04, 0.04 + 0.14 * diff, 2) * bw
    jt, jb = rng.uniform(-0.06, 0.06 + 0.3 * diff, 2) * bh
    x0, x1 = minx - jl, maxx + jr
    y0, y1 = miny - jt, maxy + jb
    cw, ch = int(math.ceil(x1 - x0)), int(math.ceil(y1 - y0))
    dst = q - np.array([x0, y0], np.float32)
    bg = background(rng, cw, ch)
    M = cv2.getPerspectiveTransform(src, dst)
    parr = np.asarray(plate)
    warped = cv2.warpPerspective(parr, M, (cw, ch), flags=cv2.INTER_LINEAR)
    mask = cv2.warpPerspective(np.full((ph, pw), 255, np.uint8), M, (cw, ch), flags=cv2.INTER_LINEAR)
    m = (mask.astype(np.float32) / 255)[..., None]
    img = (warped * m + bg * (1 - m)).astype(np.uint8)
    # resolution loss: the plate is often only 40..200 px wide in a photograph
    target_w = int(rng.uniform(64 - 24 * diff, 260))
    if target_w < cw:
        s = target_w / cw
        img = cv2.resize(img, (max(8, int(cw * s)), max(4, int(ch * s))), interpolation=cv2.INTER_AREA)
    # a small crop is blurred by its size already: the hardest light, noise and blur on top
    # of that leave nothing a person could read
    img = photometric(rng, img, diff * 0.85, blur_scale=min(1.0, img.shape[1] / 100))
    if rng.random() < 0.05 * diff:
        img = 255 - img if rng.random() < 0.2 else img
    return pil_resize(img, (out_w, out_h)), label


# ---------------------------------------------------------------- scenes

# Real plate crops (RGB arrays) that scenes may use instead of drawn plates; filled by the
# training and evaluation scripts, empty by default.
REAL_PLATES = []
REAL_PLATE_FRAC = 0.2


def scene_plate(rng):
    if REAL_PLATES and rng.random() < REAL_PLATE_FRAC:
        arr = REAL_PLATES[rng.integers(len(REAL_PLATES))]
        h, w = arr.shape[:2]
        return Image.fromarray(arr).resize((int(w * 72 / h), 72), Image.BILINEAR)
    return render_plate(rng)[0]


def _vehicle(rng, img, x, y, vw, boxes, diff, with_plate=True, placed=None):
    """Draws a vehicle-like shape with its plate; appends the plate box."""
    H, W = img.shape[:2]
    vh = int(vw * rng.uniform(0.55, 0.95))
    r = rng.random()
    if r < 0.5:  # white, silver, grey, black
        v = int(rng.choice([25, 60, 120, 170, 200, 235]) + rng.integers(-15, 16))
        col = (v, v, v)
    else:
        col = _rand_color(rng, 20, 230, muted=r < 0.8)
    x0, y0 = int(x - vw / 2), int(y - vh / 2)
    # body
    cv2.rectangle(img, (x0, y0 + vh // 3), (x0 + vw, y0 + vh), col, -1)
    roof = (int(x0 + vw * 0.15), y0, int(x0 + vw * 0.85), y0 + vh // 3 + 2)
    cv2.rectangle(img, roof[:2], roof[2:], tuple(int(c * 0.85) for c in col), -1)
    win = _rand_color(rng, 10, 90)
    cv2.rectangle(img, (roof[0] + vw // 20, y0 + vh // 20), (roof[2] - vw // 20, y0 + vh // 3), win, -1)
    # lights
    lc = _rand_color(rng, 150, 255)
    lw, lh = int(vw * 0.16), max(2, int(vh * 0.08))
    ly = y0 + int(vh * 0.45)
    cv2.ellipse(img, (x0 + int(vw * 0.14), ly), (lw // 2, lh), 0, 0, 360, lc, -1)
    cv2.ellipse(img, (x0 + int(vw * 0.86), ly), (lw // 2, lh), 0, 0, 360, lc, -1)
    # grille
    gc = tuple(int(c * 0.4) for c in col)
    for k in range(int(rng.integers(0, 5))):
        gy = y0 + int(vh * (0.42 + 0.04 * k))
        cv2.line(img, (x0 + int(vw * 0.3), gy), (x0 + int(vw * 0.7), gy), gc, max(1, vh // 60))
    # wheels
    wr = int(vw * 0.1)
    for wx in (x0 + int(vw * 0.12), x0 + int(vw * 0.88)):
        cv2.circle(img, (wx, y0 + vh), wr, (20, 20, 20), -1)
    if rng.random() < 0.3:
        _random_text(rng, img[max(0, y0):max(0, y0 + vh), max(0, x0):max(0, x0 + vw)], 1) \
            if y0 >= 0 and x0 >= 0 and y0 + vh <= H and x0 + vw <= W and vh > 20 and vw > 40 else None
    if not with_plate:
        return
    plate = scene_plate(rng)
    pw_target = vw * rng.uniform(0.18, 0.34)
    px = x0 + vw * rng.uniform(0.4, 0.6)
    py = y0 + vh * rng.uniform(0.62, 0.85)
    paste_plate(rng, img, plate, px, py, pw_target, boxes, diff, placed)


def paste_plate(rng, img, plate, cx, cy, pw_target, boxes, diff, placed=None):
    """Draws the plate warped into img and appends its box; with placed, also keeps
    what was drawn so that a scene can later tell whether the plate is still visible."""
    H, W = img.shape[:2]
    pw, ph = plate.size
    s = pw_target / pw
    if pw_target < 6:
        return
    small = plate.resize((max(2, int(pw * s * 2)), max(2, int(ph * s * 2))), Image.BILINEAR)
    spw, sph = small.size
    src, q = plate_quad(rng, spw, sph, diff)
    q = q * 0.5 + np.array([cx, cy], np.float32)
    x0, y0 = q.min(0)
    x1, y1 = q.max(0)
    rx0, ry0 = max(0, int(math.floor(x0))), max(0, int(math.floor(y0)))
    rx1, ry1 = min(W, int(math.ceil(x1)) + 1), min(H, int(math.ceil(y1)) + 1)
    if rx1 - rx0 < 3 or ry1 - ry0 < 2:
        return
    ql = (q - np.array([rx0, ry0], np.float32)).astype(np.float32)
    M = cv2.getPerspectiveTransform(src, ql)
    rw, rh = rx1 - rx0, ry1 - ry0
    warped = cv2.warpPerspective(np.asarray(small), M, (rw, rh), flags=cv2.INTER_LINEAR)
    mask = cv2.warpPerspective(np.full((sph, spw), 255, np.uint8), M, (rw, rh), flags=cv2.INTER_LINEAR)
    m = (mask.astype(np.float32) / 255)[..., None]
    roi = img[ry0:ry1, rx0:rx1]
    roi[:] = (warped * m + roi * (1 - m)).astype(np.uint8)
    full_area = float(cv2.contourArea(q))
    x0, y0, x1, y1 = max(0, x0), max(0, y0), min(W, x1), min(H, y1)
    if x1 - x0 >= 3 and y1 - y0 >= 2:
        boxes.append([float(x0), float(y0), float(x1), float(y1)])
        if placed is not None:
            inside = m[..., 0] > 0.5
            placed.append((boxes[-1], (ry0, ry1, rx0, rx1), roi.copy(), inside, full_area))


# A plate narrower than this (scene pixels) or less visible than this is neither a plate
# to find nor a false detection: it is returned among the ignored boxes.
MIN_PLATE_W = 12
MIN_VISIBLE = 0.75


def _split_visible(img, placed):
    """Plates painted over later (by a vehicle, text or another plate), cut by the
    image border or too small to see are moved from the boxes to the ignored."""
    boxes, ignored = [], []
    for box, (y0, y1, x0, x1), patch, inside, full_area in placed:
        same = (img[y0:y1, x0:x1] == patch).all(-1) & inside
        visible = same.sum() / max(1.0, full_area)
        ok = visible >= MIN_VISIBLE and box[2] - box[0] >= MIN_PLATE_W
        (boxes if ok else ignored).append(box)
    return boxes, ignored


def scene_sample(rng, diff, size=None):
    """A street-like scene: (uint8 RGB image of any aspect, plate boxes in pixels,
    boxes of plates that are hidden, cut or too small and count neither way)."""
    aspects = [16 / 9, 16 / 9, 4 / 3, 3 / 2, 1.0, 9 / 16, 3 / 4]
    asp = aspects[rng.integers(len(aspects))]
    if size is None:
        W = int(rng.integers(360, 720))
        H = int(W / asp)
    else:
        W, H = size
    img = background(rng, W, H)
    # ground plane
    if rng.random() < 0.7:
        gy = int(H * rng.uniform(0.4, 0.75))
        gcol = _rand_color(rng, 40, 140)
        img[gy:] = (img[gy:].astype(np.float32) * 0.3 + np.array(gcol) * 0.7).astype(np.uint8)
        for _ in range(int(rng.integers(0, 4))):
            x = int(rng.integers(0, W))
            cv2.line(img, (x, gy), (int(x + rng.normal(0, W / 3)), H), (230, 230, 230), int(rng.integers(2, 8)))
    boxes, placed = [], []
    r = rng.random()
    if r < 0.1:
        pass  # no plates
    elif r < 0.2:  # close-up of one plate
        plate = scene_plate(rng)
        paste_plate(rng, img, plate, W * rng.uniform(0.35, 0.65), H * rng.uniform(0.35, 0.65),
                    W * rng.uniform(0.3, 0.85), boxes, diff, placed)
    else:
        n = int(rng.integers(1, 5))
        for _ in range(n):
            vw = int(W * math.exp(rng.uniform(math.log(0.08), math.log(0.9))))
            x = int(rng.uniform(0.1, 0.9) * W)
            y = int(rng.uniform(0.35, 0.85) * H)
            _vehicle(rng, img, x, y, vw, boxes, diff, rng.random() < 0.92, placed)
        if rng.random() < 0.15:  # a plate on its own (a wall, a rear window)
            plate = scene_plate(rng)
            paste_plate(rng, img, plate, W * rng.uniform(0.1, 0.9), H * rng.uniform(0.1, 0.9),
                        W * rng.uniform(0.04, 0.2), boxes, diff, placed)
    if rng.random() < 0.3:
        _random_text(rng, img)
    boxes, ignored = _split_visible(img, placed)
    img = photometric(rng, img, diff * 0.8)
    return img, boxes, ignored
