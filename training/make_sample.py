"""Render the project's sample photograph: a street-like scene with one car whose
plate reads SAMPLE_TEXT. Deterministic; writes a JPEG."""
import argparse
import os

import cv2
import numpy as np
from PIL import Image

import plategen as g

SAMPLE_TEXT = "VT-482-KX"  # read as VT482KX


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", default=os.path.join(here, "..", "models", "sample.jpg"))
    a = ap.parse_args()
    rng = np.random.default_rng(2026)
    W, H = 1280, 720
    img = np.zeros((H, W, 3), np.uint8)
    # sky, buildings, road
    img[:] = np.linspace(200, 150, H, dtype=np.float32)[:, None, None].astype(np.uint8)
    img[..., 2] = np.clip(img[..., 2].astype(int) + 25, 0, 255)
    for x in range(0, W, 160):
        h = int(rng.integers(150, 330))
        col = tuple(int(v) for v in rng.integers(90, 170, 3))
        cv2.rectangle(img, (x, 430 - h), (x + 150, 430), col, -1)
        for wy in range(430 - h + 15, 420, 35):
            for wx in range(x + 12, x + 140, 32):
                cv2.rectangle(img, (wx, wy), (wx + 18, wy + 20), (60, 70, 80), -1)
    img[430:] = (85, 85, 90)
    cv2.line(img, (0, 600), (W, 600), (220, 220, 220), 6)
    # the car, seen from the front
    cx, cy, vw = 640, 470, 520
    body = (40, 70, 140)
    cv2.rectangle(img, (cx - vw // 2, cy - 40), (cx + vw // 2, cy + 130), body, -1)
    cv2.rectangle(img, (cx - vw // 2 + 70, cy - 150), (cx + vw // 2 - 70, cy - 38), (35, 60, 120), -1)
    cv2.rectangle(img, (cx - vw // 2 + 90, cy - 140), (cx + vw // 2 - 90, cy - 45), (40, 45, 55), -1)
    for sx in (-1, 1):
        cv2.ellipse(img, (cx + sx * 190, cy + 10), (45, 18), 0, 0, 360, (235, 235, 210), -1)
        cv2.circle(img, (cx + sx * 205, cy + 140), 45, (20, 20, 20), -1)
    for k in range(4):
        cv2.line(img, (cx - 110, cy + 5 + 10 * k), (cx + 110, cy + 5 + 10 * k), (20, 30, 60), 3)
    plate, label, _ = g.render_plate(rng, "eu", H=110, text=SAMPLE_TEXT)
    plate = np.asarray(plate.resize((230, 50), Image.BILINEAR))
    img[cy + 62:cy + 112, cx - 115:cx + 115] = plate
    img = cv2.GaussianBlur(img, (0, 0), 0.8)
    img = (img.astype(np.float32) + rng.normal(0, 3, img.shape)).clip(0, 255).astype(np.uint8)
    Image.fromarray(img).save(a.out, quality=88)
    print(f"{a.out}: plate text {label}, plate box x {cx - 115}..{cx + 115}, y {cy + 62}..{cy + 112}")


if __name__ == "__main__":
    main()
