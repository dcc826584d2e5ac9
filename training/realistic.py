"""Training data that looks more like real photographs than plategen's drawn scenes alone:
photographic backgrounds, cars seen from the front or rear at any scale up to close-ups
with grilles, badges, lamps and stickers, plates with emblems and stacked small characters
between their character groups, Indian-style plates, and reader crops that hold no plate.

Everything stays off until enable() is called, so plategen's seeded held-out sets are
unchanged. The photographs come from Debian wallpaper packages (see PHOTO_PACKAGES); no
real plate or car photograph is used.
"""
import glob
import math
import os

import cv2
import numpy as np
from PIL import Image, ImageDraw

import plategen as g

PHOTO_DIRS = ["/usr/share/backgrounds"]
# every package whose images are used, for the notes' licence record
PHOTO_PACKAGES = ["mate-backgrounds", "gnome-backgrounds", "ukui-wallpapers", "lomiri-wallpapers-16.04",
                  "lomiri-wallpapers-20.04", "sway-backgrounds"]
# longest side of a photograph as kept in memory: bounds a worker's memory (about 80 images)
PHOTO_SIDE = 800
# cars with light and reflections from photographs, and scenes seen by a tilted camera
# (enable(car_texture=True)); off, the car scenes stay as drawn before
CAR_TEXTURE = [False]


def load_photos(dirs=PHOTO_DIRS, side=PHOTO_SIDE):
    out = []
    for d in dirs:
        for path in sorted(glob.glob(os.path.join(d, "**", "*"), recursive=True)):
            if not path.lower().endswith((".jpg", ".jpeg", ".png")):
                continue
            try:
                im = Image.open(path).convert("RGB")
            except OSError:
                continue
            s = side / max(im.size)
            if s < 1:
                im = im.resize((max(1, int(im.width * s)), max(1, int(im.height * s))), Image.BILINEAR)
            out.append(np.asarray(im))
    return out


# ---------------------------------------------------------------- plates

INDIAN_PATTERNS = ["LL DD LL DDDD", "LL DD L DDDD", "LL DD LLL DDDD", "LL-DD-LL-DDDD"]


def _emblem(rng, d, x, y, w, h, tc):
    """Something between character groups that is no character: a shield, a round seal
    over a sticker, stacked small characters, or a flag."""
    k = rng.random()
    if k < 0.3:  # coat of arms
        pts = [(x, y), (x + w, y), (x + w, y + h * 0.6), (x + w / 2, y + h), (x, y + h * 0.6)]
        d.polygon(pts, fill=g._rand_color(rng), outline=tc)
        d.line([(x + w / 2, y + h * 0.1), (x + w / 2, y + h * 0.85)], fill=g._rand_color(rng), width=max(1, int(w / 6)))
        d.ellipse([x + w * 0.25, y + h * 0.2, x + w * 0.75, y + h * 0.5], fill=g._rand_color(rng))
    elif k < 0.6:  # seals stacked (inspection and registration stickers)
        r = min(w, h / 2) / 2
        for cy in (y + h * 0.27, y + h * 0.73):
            d.ellipse([x + w / 2 - r, cy - r, x + w / 2 + r, cy + r], fill=g._rand_color(rng), outline=tc)
            d.ellipse([x + w / 2 - r / 2, cy - r / 2, x + w / 2 + r / 2, cy + r / 2], fill=g._rand_color(rng))
    elif k < 0.85:  # two or three small characters stacked, not part of the registration
        n = int(rng.integers(2, 4))
        f = g.font(g.SMALL_FONT, max(6, int(h / n * 0.8)))
        for i in range(n):
            ch = (g.LETTERS + g.DIGITS)[rng.integers(36)]
            d.text((x + w * 0.15, y + i * h / n), ch, font=f, fill=tc)
    else:  # flag
        cols = [g._rand_color(rng) for _ in range(3)]
        for i, c in enumerate(cols):
            d.rectangle([x, y + h * (0.2 + 0.2 * i), x + w, y + h * (0.4 + 0.2 * i)], fill=c)


def emblem_plate(rng, H=72):
    """A plate whose registration is split by an emblem: (image, label)."""
    groups = [g._fill(rng, p) for p in
              [("LL", "DDD"), ("LL", "LLDDD"), ("L", "LL DDDD"), ("LLL", "LDDD"), ("LL", "DDD LL"),
               ("LL", "DDDD"), ("LLL", "DDDDL")][rng.integers(7)]]
    fpath = g._font_for(g.LATIN_FONTS[rng.integers(len(g.LATIN_FONTS))], "".join(groups))
    W = int(H * rng.uniform(3.8, 4.8))
    bg, tc = [((250, 250, 250), (10, 10, 10)), ((250, 205, 20), (10, 10, 10)),
              ((235, 235, 225), (20, 30, 110))][rng.integers(3)]
    img = Image.new("RGB", (W, H), bg)
    d = ImageDraw.Draw(img)
    x0 = 8
    if rng.random() < 0.6:
        bw = int(H * 0.42)
        g._eu_band(d, rng, 0, 0, bw, H - 1, ["D", "MNE", "SRB", "CH", "A", "BIH"][rng.integers(6)])
        x0 = bw + 8
    border = int(rng.integers(1, 5))
    d.rectangle([0, 0, W - 1, H - 1], outline=tc, width=border)
    avail = W - x0 - 8
    n1, n2 = len(groups[0]), len(groups[1].replace(" ", ""))
    ew = int(H * rng.uniform(0.35, 0.6))
    w1 = int((avail - ew - 8) * n1 / (n1 + n2))
    stretch = float(rng.uniform(0.8, 1.1))
    top, th = int(H * 0.13), int(H * 0.74)
    g._paste_text(img, rng, groups[0], fpath, x0, top, w1, th, tc, stretch)
    _emblem(rng, d, x0 + w1 + 4, int(H * 0.12), ew, int(H * 0.76), tc)
    x2 = x0 + w1 + ew + 8
    g._paste_text(img, rng, groups[1], fpath, x2, top, W - 8 - x2, th, tc, stretch)
    return img, g.clean(groups[0] + groups[1])


def indian_plate(rng, H=72):
    raw = g._fill(rng, INDIAN_PATTERNS[rng.integers(len(INDIAN_PATTERNS))])
    fpath = g._font_for(g.LATIN_FONTS[rng.integers(len(g.LATIN_FONTS))], raw)
    bg, tc = [((250, 250, 250), (10, 10, 10)), ((250, 205, 20), (10, 10, 10)),
              ((20, 20, 20), (250, 205, 20))][rng.integers(3)]
    if rng.random() < 0.3:  # two rows: state and district, then series and number
        parts = raw.replace("-", " ").split(" ")
        W = int(H * rng.uniform(1.6, 2.2))
        img = Image.new("RGB", (W, H), bg)
        d = ImageDraw.Draw(img)
        d.rectangle([0, 0, W - 1, H - 1], outline=tc, width=2)
        g._paste_text(img, rng, " ".join(parts[:2]), fpath, 6, 5, W - 12, int(H * 0.42), tc, 1.0)
        g._paste_text(img, rng, " ".join(parts[2:]), fpath, 6, int(H * 0.52), W - 12, int(H * 0.42), tc, 1.0)
        return img, g.clean(raw)
    W = int(H * rng.uniform(4.0, 5.2))
    img = Image.new("RGB", (W, H), bg)
    d = ImageDraw.Draw(img)
    x0 = 8
    if rng.random() < 0.4:  # the IND band with its emblem
        d.rectangle([4, 4, int(H * 0.35), H - 5], fill=(0, 70, 160))
        d.text((6, H * 0.6), "IND", font=g.font(g.SMALL_FONT, max(6, int(H * 0.16))), fill=(255, 255, 255))
        x0 = int(H * 0.35) + 8
    d.rectangle([0, 0, W - 1, H - 1], outline=tc, width=int(rng.integers(1, 4)))
    g._paste_text(img, rng, raw, fpath, x0, int(H * 0.14), W - x0 - 8, int(H * 0.72), tc, float(rng.uniform(0.8, 1.15)))
    return img, g.clean(raw)


def dress_plate(rng, img):
    """Screws, a dealer frame's text, stickers and dirt on a drawn plate."""
    img = img.copy()
    d = ImageDraw.Draw(img)
    W, H = img.size
    if rng.random() < 0.4:  # screws at the characters' height
        for sx in (rng.uniform(0.15, 0.35), rng.uniform(0.65, 0.85)):
            r = H * 0.05
            d.ellipse([W * sx - r, H * 0.5 - r, W * sx + r, H * 0.5 + r], fill=(150, 150, 140), outline=(60, 60, 60))
    if rng.random() < 0.2:  # a small sticker in a corner
        sx = int(rng.choice([3, W - int(H * 0.3) - 3]))
        d.rectangle([sx, 3, sx + int(H * 0.3), int(H * 0.3)], fill=g._rand_color(rng))
    if rng.random() < 0.3:  # dirt
        arr = np.asarray(img).astype(np.float32)
        blot = cv2.resize(rng.uniform(0.6, 1.0, (4, 8)).astype(np.float32), (W, H), interpolation=cv2.INTER_CUBIC)
        img = Image.fromarray((arr * blot[..., None]).clip(0, 255).astype(np.uint8))
    if rng.random() < 0.3:  # a dealer frame around the plate
        m = int(H * rng.uniform(0.12, 0.3))
        framed = Image.new("RGB", (W + 2 * m, H + 2 * m), g._rand_color(rng, 0, 80))
        framed.paste(img, (m, m))
        fd = ImageDraw.Draw(framed)
        words = ["AUTO", "MOTORS", "DEALER", "CARS", "SALES"][rng.integers(5)]
        f = g.font(g.SMALL_FONT, max(6, int(m * 0.7)))
        fd.text((m + W * 0.3, H + m + m * 0.1), words, font=f, fill=g._rand_color(rng, 150, 255))
        img = framed
    return img


EXTRA_KINDS = {"emblem": emblem_plate, "indian": indian_plate}


def render(rng, kind=None, H=72):
    """Like plategen.render_plate, with the kinds above and plate dressing mixed in:
    (image, label, kind). A dealer frame is left off reader crops' labels as it is not
    part of the registration."""
    if kind in EXTRA_KINDS or (kind is None and rng.random() < 0.25):
        kind = kind or list(EXTRA_KINDS)[rng.integers(len(EXTRA_KINDS))]
        img, label = EXTRA_KINDS[kind](rng, H)
    else:
        img, label, kind = g.render_plate(rng, kind, H)
    if rng.random() < 0.35:
        img = dress_plate(rng, img)
    return img, label, kind


# ---------------------------------------------------------------- cars

def _shade(col, f):
    return tuple(int(max(0, min(255, c * f))) for c in col)


def draw_car(rng, img, cx, cy, cw, diff, boxes, placed, with_plate=True, parts=None):
    """A car seen from the front or the rear, cw pixels wide, centred at (cx, cy): body,
    window, lamps, grille or boot lid, badge, bumper, sometimes a sticker or model name,
    and the plate in the bumper. Appends the plate box, and each distractor's box to parts."""
    H, W = img.shape[:2]
    ch = cw * rng.uniform(0.6, 0.85)
    x0, y0 = cx - cw / 2, cy - ch / 2
    front = rng.random() < 0.5
    v = rng.random()
    if v < 0.55:
        col = (int(rng.choice([25, 60, 110, 160, 200, 235])),) * 3
        col = tuple(int(c + rng.integers(-12, 13)) for c in col)
    else:
        col = g._rand_color(rng, 20, 230, muted=v < 0.85)
    before = img.copy() if CAR_TEXTURE[0] else None
    pil = Image.fromarray(img)
    d = ImageDraw.Draw(pil)
    # body with rounded shoulders, then the window above
    r = int(cw * 0.08)
    d.rounded_rectangle([x0, y0 + ch * 0.35, x0 + cw, y0 + ch], radius=max(1, r), fill=col)
    d.polygon([(x0 + cw * 0.12, y0 + ch * 0.38), (x0 + cw * 0.22, y0), (x0 + cw * 0.78, y0),
               (x0 + cw * 0.88, y0 + ch * 0.38)], fill=_shade(col, 0.9))
    win = g._rand_color(rng, 15, 90, muted=True)
    d.polygon([(x0 + cw * 0.17, y0 + ch * 0.35), (x0 + cw * 0.25, y0 + ch * 0.04), (x0 + cw * 0.75, y0 + ch * 0.04),
               (x0 + cw * 0.83, y0 + ch * 0.35)], fill=win)
    # lamps
    lamp = (g._rand_color(rng, 200, 255) if front else (int(rng.integers(150, 230)), 20, 20))
    lw, lh = cw * rng.uniform(0.12, 0.22), ch * rng.uniform(0.06, 0.14)
    ly = y0 + ch * rng.uniform(0.42, 0.52)
    for lx in (x0 + cw * 0.04, x0 + cw * 0.96 - lw):
        if rng.random() < 0.5:
            d.ellipse([lx, ly, lx + lw, ly + lh], fill=lamp, outline=_shade(col, 0.5))
        else:
            d.rounded_rectangle([lx, ly, lx + lw, ly + lh], radius=max(1, int(lh / 3)), fill=lamp,
                                outline=_shade(col, 0.5))
        d.ellipse([lx + lw * 0.3, ly + lh * 0.25, lx + lw * 0.5, ly + lh * 0.75], fill=(255, 255, 240))
        if parts is not None:
            parts.append([lx, ly, lx + lw, ly + lh])
    # grille (front) or boot lid line (rear), and the badge on it
    gx0, gx1 = x0 + cw * rng.uniform(0.25, 0.33), x0 + cw * rng.uniform(0.67, 0.75)
    gy0, gy1 = y0 + ch * 0.42, y0 + ch * rng.uniform(0.55, 0.65)
    if front:
        gcol = _shade(col, 0.3) if rng.random() < 0.7 else (40, 40, 45)
        d.rounded_rectangle([gx0, gy0, gx1, gy1], radius=max(1, int(cw * 0.02)), fill=gcol)
        bar = _shade(gcol, 2.5) if sum(gcol) < 300 else _shade(gcol, 0.5)
        if rng.random() < 0.5:
            for k in range(int(rng.integers(3, 9))):
                yy = gy0 + (gy1 - gy0) * (k + 0.5) / 8
                d.line([(gx0, yy), (gx1, yy)], fill=bar, width=max(1, int(ch * 0.008)))
        else:  # mesh
            step = max(3, (gx1 - gx0) / rng.uniform(8, 25))
            for xx in np.arange(gx0, gx1, step):
                d.line([(xx, gy0), (xx, gy1)], fill=bar, width=1)
            for yy in np.arange(gy0, gy1, step):
                d.line([(gx0, yy), (gx1, yy)], fill=bar, width=1)
        if parts is not None:
            parts.append([gx0, gy0, gx1, gy1])
    else:
        d.line([(x0 + cw * 0.1, gy0), (x0 + cw * 0.9, gy0)], fill=_shade(col, 0.6), width=max(1, int(ch * 0.01)))
        if rng.random() < 0.5:  # model name on the boot lid
            name = g._fill(rng, ["LDDD", "LD", "DDDL", "LLLLL", "LL DDD"][rng.integers(5)])
            f = g.font(g.LATIN_FONTS[rng.integers(len(g.LATIN_FONTS))], max(6, int(ch * 0.06)))
            tx, ty = x0 + cw * rng.uniform(0.6, 0.75), y0 + ch * 0.45
            d.text((tx, ty), name, font=f, fill=(200, 200, 205))
            if parts is not None:
                l, t, rr, b = d.textbbox((tx, ty), name, font=f)
                parts.append([l, t, rr, b])
    bw = cw * rng.uniform(0.05, 0.1)
    bx, by = cx - bw / 2, (gy0 + gy1) / 2 - bw * 0.35 if front else gy0 - bw * 0.9
    d.ellipse([bx, by, bx + bw, by + bw * 0.7], fill=(205, 205, 210), outline=(90, 90, 95))
    d.ellipse([bx + bw * 0.25, by + bw * 0.15, bx + bw * 0.75, by + bw * 0.55], fill=_shade(col, 0.6))
    if parts is not None:
        parts.append([bx, by, bx + bw, by + bw * 0.7])
    # bumper and the lower air intake
    d.rectangle([x0 + cw * 0.02, y0 + ch * 0.72, x0 + cw * 0.98, y0 + ch * 0.8], fill=_shade(col, 0.8))
    d.rounded_rectangle([x0 + cw * 0.2, y0 + ch * 0.84, x0 + cw * 0.8, y0 + ch * 0.95], radius=max(1, int(cw * 0.02)),
                        fill=_shade(col, 0.25))
    if rng.random() < 0.3:  # a sticker on the window or body
        sw = cw * rng.uniform(0.06, 0.15)
        sx, sy = x0 + cw * rng.uniform(0.2, 0.7), y0 + ch * rng.uniform(0.1, 0.3)
        d.rectangle([sx, sy, sx + sw, sy + sw * 0.5], fill=g._rand_color(rng))
        word = "".join(g.LETTERS[rng.integers(26)] for _ in range(int(rng.integers(2, 6))))
        d.text((sx + 2, sy + 1), word, font=g.font(g.SMALL_FONT, max(6, int(sw * 0.2))), fill=g._rand_color(rng))
        if parts is not None:
            parts.append([sx, sy, sx + sw, sy + sw * 0.5])
    img[:] = np.asarray(pil)
    if before is not None:
        _light_car(rng, img, (img != before).any(-1), x0, y0, cw, ch)
    if not with_plate:
        return
    plate = render(rng)[0]
    pw = cw * rng.uniform(0.22, 0.36) * (0.6 if plate.width / plate.height < 2.5 else 1.0)
    px = cx + cw * rng.uniform(-0.05, 0.05)
    py = y0 + ch * (rng.uniform(0.64, 0.74) if front else rng.uniform(0.6, 0.72))
    g.paste_plate(rng, img, plate, px, py, pw, boxes, diff, placed)


def _light_car(rng, img, mask, x0, y0, cw, ch):
    """Reflections and light on the car's pixels: a photograph's shading multiplied in
    (the sky and trees a glossy body mirrors), a bright band along the body and a
    top-to-bottom light gradient."""
    H, W = img.shape[:2]
    bx0, by0 = max(0, int(x0)), max(0, int(y0))
    bx1, by1 = min(W, int(x0 + cw) + 1), min(H, int(y0 + ch) + 1)
    if bx1 - bx0 < 4 or by1 - by0 < 4:
        return
    m = mask[by0:by1, bx0:bx1]
    if not m.any():
        return
    h, w = m.shape
    f = np.ones((h, w), np.float32)
    if g.PHOTOS and rng.random() < 0.8:
        grey = cv2.cvtColor(g.photo_crop(rng, w, h), cv2.COLOR_RGB2GRAY).astype(np.float32)
        grey = cv2.GaussianBlur(grey, (0, 0), max(0.5, w / rng.uniform(40, 200)))
        f *= 1 + rng.uniform(0.2, 0.7) * (grey / max(1.0, grey.mean()) - 1)
    if rng.random() < 0.6:  # a highlight band, as from the sky on a curved body
        yy = np.arange(h, dtype=np.float32)[:, None] / h
        c, sw = rng.uniform(0.2, 0.8), rng.uniform(0.03, 0.15)
        f += rng.uniform(0.2, 0.8) * np.exp(-((yy - c) / sw) ** 2)
    f *= np.linspace(rng.uniform(0.8, 1.3), rng.uniform(0.6, 1.1), h, dtype=np.float32)[:, None]
    roi = img[by0:by1, bx0:bx1]
    lit = (roi.astype(np.float32) * f[..., None]).clip(0, 255).astype(np.uint8)
    roi[m] = lit[m]


def _tilt(rng, img, boxes, ignored, strength):
    """The whole scene seen by a tilted camera: a random homography moves each corner by up
    to strength of the image's size; each box becomes the bounds of its warped corners."""
    H, W = img.shape[:2]
    src = np.float32([[0, 0], [W, 0], [W, H], [0, H]])
    dst = src + rng.uniform(-strength, strength, (4, 2)).astype(np.float32) * np.float32([W, H])
    M = cv2.getPerspectiveTransform(src, dst)
    fill = tuple(int(v) for v in img.reshape(-1, 3).mean(0))
    out = cv2.warpPerspective(img, M, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                              borderValue=fill)

    def move(bs):
        kept, lost = [], []
        for x0, y0, x1, y1 in bs:
            q = cv2.perspectiveTransform(np.float32([[[x0, y0], [x1, y0], [x1, y1], [x0, y1]]]), M)[0]
            nx0, ny0 = q.min(0)
            nx1, ny1 = q.max(0)
            inside = [max(0.0, float(nx0)), max(0.0, float(ny0)), min(float(W), float(nx1)), min(float(H), float(ny1))]
            whole = (nx1 - nx0) * (ny1 - ny0)
            seen = max(0.0, inside[2] - inside[0]) * max(0.0, inside[3] - inside[1])
            if seen > 0:
                ok = seen >= g.MIN_VISIBLE * whole and inside[2] - inside[0] >= g.MIN_PLATE_W
                (kept if ok else lost).append(inside)
        return kept, lost

    boxes, cut = move(boxes)
    ignored, _ = move(ignored)
    return out, boxes, ignored + cut


def car_scene(rng, diff):
    """(image, plate boxes, ignored boxes) like plategen.scene_sample: a close-up of one car
    or a street of cars, over a photograph when plategen.PHOTOS is filled."""
    aspects = [4 / 3, 16 / 9, 3 / 2, 1.0, 3 / 4]
    asp = aspects[rng.integers(len(aspects))]
    W = int(rng.integers(360, 720))
    H = int(W / asp)
    img = g.background(rng, W, H)
    boxes, placed = [], []
    if rng.random() < 0.55:
        # close-ups: the plate (about 0.29 of the car's width) 12 to 60 % of the image width,
        # placed so that the plate, which sits about 0.12 car widths below the car's centre,
        # stays in the picture
        cw = W * rng.uniform(0.12, 0.6) / 0.29
        draw_car(rng, img, W * rng.uniform(0.3, 0.7), H * rng.uniform(0.35, 0.75) - 0.12 * cw, cw, diff, boxes,
                 placed, rng.random() < 0.95)
    else:
        for _ in range(int(rng.integers(1, 5))):
            cw = W * math.exp(rng.uniform(math.log(0.1), math.log(0.6)))
            draw_car(rng, img, W * rng.uniform(0.1, 0.9), H * rng.uniform(0.4, 0.8), cw, diff, boxes, placed,
                     rng.random() < 0.9)
    if rng.random() < 0.3:
        g._random_text(rng, img)
    boxes, ignored = g._split_visible(img, placed)
    if CAR_TEXTURE[0] and rng.random() < 0.5:
        img, boxes, ignored = _tilt(rng, img, boxes, ignored, rng.uniform(0.03, 0.15))
    img = g.photometric(rng, img, diff * 0.8)
    return img, boxes, ignored


# ---------------------------------------------------------------- reader crops

def reader_sample(rng, diff, out_w, out_h):
    """plategen.reader_sample over the plate kinds above."""
    return g.reader_sample(rng, diff, out_w, out_h, render=render)


def non_plate_sample(rng, diff, out_w, out_h):
    """A detector-like box that holds no plate (a grille, lamp, badge, sticker, model name,
    text, a piece of a photograph or a flat patch), resized to the reader's input; its label
    is the empty text."""
    k = rng.random()
    if k < 0.6:
        W = int(rng.integers(300, 600))
        H = int(W * rng.uniform(0.6, 1.0))
        img = g.background(rng, W, H)
        parts = []
        draw_car(rng, img, W / 2, H / 2, W * rng.uniform(0.6, 1.2), diff, [], None, False, parts)
        if parts and rng.random() < 0.8:
            x0, y0, x1, y1 = parts[rng.integers(len(parts))]
            w, h = max(8.0, x1 - x0), max(4.0, y1 - y0)
            # stretch thin parts to a plate's shape, and jitter like a detector's box
            w = max(w, h * rng.uniform(1.5, 3))
            h = max(h, w / rng.uniform(2, 5))
            cx, cy = (x0 + x1) / 2 + rng.normal(0, w * 0.1), (y0 + y1) / 2 + rng.normal(0, h * 0.1)
        else:
            w = W * rng.uniform(0.1, 0.4)
            h = w / rng.uniform(2, 5)
            cx, cy = rng.uniform(w / 2, W - w / 2), rng.uniform(h / 2, H - h / 2)
        x0, y0 = int(max(0, cx - w / 2)), int(max(0, cy - h / 2))
        x1, y1 = int(min(W, cx + w / 2)), int(min(H, cy + h / 2))
        img = img[y0:max(y0 + 2, y1), x0:max(x0 + 2, x1)]
    elif k < 0.88:
        w = int(rng.integers(40, 220))
        img = g.background(rng, w, max(8, int(w / rng.uniform(2, 5))))
    elif k < 0.95:  # a sign with words, which is not a registration
        w = int(rng.integers(80, 260))
        img = np.full((max(10, int(w / rng.uniform(2, 5))), w, 3), g._rand_color(rng), np.uint8)
        g._random_text(rng, img, 1)
    else:
        v = int(rng.integers(0, 256))
        img = np.full((30, 100, 3), v, np.uint8)
    img = g.photometric(rng, np.ascontiguousarray(img), diff * 0.85, blur_scale=min(1.0, img.shape[1] / 100))
    return g.pil_resize(img, (out_w, out_h)), ""


def enable(photos=True, car_texture=False):
    """Turns on the photographic backgrounds in plategen (for this process and the data
    workers it forks), and with car_texture the lit cars and tilted scenes: returns the
    number of photographs found."""
    CAR_TEXTURE[0] = car_texture
    if photos and not g.PHOTOS:
        g.PHOTOS[:] = load_photos()
    return len(g.PHOTOS)
