"""Measure model files on real car photographs (car-plates-voc), as the engines run them.

Prints the detector's recall and precision at IoU 0.5 at 320p and 640p, the reader's exact
match on the true plate boxes, the end-to-end exact match with the 640p detector (a plate
counts when the detection matched to it reads its text), and how often crops that hold no
plate are read with confidence 50 or more. Texts compare with the letter O and the digit 0
counted equal, as the set's README asks. The set is for measurement only: nothing here
trains on it, and nothing from it is written anywhere but the figures.
"""
import argparse
import json
import os

import numpy as np
from PIL import Image

import common
import ort
import plategen as g
from evaluate import decode
from train_detector import iou_matrix, match, rows_to_boxes

HERE = os.path.dirname(os.path.abspath(__file__))
SET = "car-plates-voc"
CONFIDENT = 50
# non-plate crops per photograph, and their seed
NEGATIVES_PER_IMAGE = 6
NEGATIVE_SEED = 5252


def same_text(a, b):
    return a.replace("O", "0") == b.replace("O", "0")


def load_set(root):
    """[(RGB array, [[x1, y1, x2, y2] pixels], [text or None])] of the set's images."""
    d = os.path.join(root, SET)
    path = os.path.join(d, "labels.jsonl")
    if not os.path.exists(path):
        raise SystemExit(f"{path}: not found (set VANTORIA_REAL_DATA to the datasets folder)")
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            r = json.loads(line)
            img = np.asarray(Image.open(os.path.join(d, r["file"])).convert("RGB"))
            boxes = r.get("boxes") or []
            texts = r.get("texts") or [None] * len(boxes)
            out.append((img, [list(map(float, b)) for b in boxes], texts))
    return out


def crop(img, box):
    """The engine's crop: the box's integer pixels clipped to the image; None when empty."""
    H, W = img.shape[:2]
    x1, y1, x2, y2 = (int(v) for v in box)
    x1, x2 = max(0, x1), min(W, x2)
    y1, y2 = max(0, y1), min(H, y2)
    if x2 <= x1 or y2 <= y1:
        return None
    return np.ascontiguousarray(img[y1:y2, x1:x2])


def non_plate_boxes(rng, img, plates, n):
    """Plate-shaped boxes (2:1 to 5:1, 8 % to 45 % of the width) that touch no plate box."""
    H, W = img.shape[:2]
    out = []
    for _ in range(50 * n):
        if len(out) == n:
            break
        w = W * rng.uniform(0.08, 0.45)
        h = w / rng.uniform(2.0, 5.0)
        x, y = rng.uniform(0, W - w), rng.uniform(0, H - h)
        b = [x, y, x + w, y + h]
        if not plates or iou_matrix([b], plates).max() == 0:
            out.append(b)
    return out


class Reader:
    def __init__(self, rt, models, kind="fp32"):
        self.cfg = json.load(open(os.path.join(models, f"vantoria_anpr_r_v17_{kind}_config.dat"), encoding="utf-8"))
        self.sess = rt.session(open(os.path.join(models, f"vantoria_anpr_r_v17_{kind}.dat"), "rb").read(),
                               "images", "scores")
        self.h, self.w = self.cfg["input_size"]

    def read(self, crops, bs=32):
        """(text, confidence) per crop, universal region."""
        out = []
        for i in range(0, len(crops), bs):
            x = np.stack([g.pil_resize(c, (self.w, self.h)) for c in crops[i:i + bs]])
            out += [decode(s, self.cfg["vocab"]) for s in self.sess.run(common.to_tensor(x).numpy())]
        return out


def detect(sess, img, size):
    """Boxes in pixels of the engine's post-processing (score 0.25, suppression at 0.5)."""
    H, W = img.shape[:2]
    rows = sess.run(common.to_tensor(g.pil_resize(img, (size, size))[None]).numpy())
    b, _ = rows_to_boxes(rows[0] if rows.ndim == 3 else rows)
    return [[x1 * W, y1 * H, x2 * W, y2 * H] for x1, y1, x2, y2 in b]


def confident_share(readings):
    return round(sum(bool(t) and c >= CONFIDENT for t, c in readings) / max(1, len(readings)), 3)


def measure(data, detector_models, reader_models, threads=2, reader_kind="fp32"):
    rt = ort.Runtime(threads)
    res = {"images": len(data), "plates": sum(len(b) for _, b, _ in data),
           "plates_with_text": sum(t is not None for _, _, ts in data for t in ts)}
    reader = Reader(rt, reader_models, reader_kind)
    e2e = None
    for size in (320, 640):
        sess = rt.session(open(os.path.join(detector_models, f"vantoria_anpr_d_v17_{size}p_fp32.dat"), "rb").read(),
                          "images", "output0")
        tp = npred = 0
        found_boxes, false_boxes = [], []
        for img, boxes, texts in data:
            pred = detect(sess, img, size)
            m = iou_matrix(pred, boxes)
            used, n = match(pred, boxes)
            tp, npred = tp + len(used), npred + n
            # the prediction matched to each plate, by the same greedy order as match()
            taken = {}
            for i in range(len(pred)):
                free = [j for j in range(len(boxes)) if j not in taken.values()]
                if free:
                    j = max(free, key=lambda k: m[i, k])
                    if m[i, j] >= 0.5:
                        taken[i] = j
                        continue
                false_boxes.append((img, pred[i]))
            found_boxes.append({j: pred[i] for i, j in taken.items()})
        res[f"detector_{size}_recall"] = round(tp / max(1, res["plates"]), 3)
        res[f"detector_{size}_precision"] = round(tp / max(1, npred), 3)
        res[f"detector_{size}_boxes"] = npred
        res[f"detector_{size}_boxes_per_image"] = round(npred / max(1, len(data)), 2)
        if size == 640:
            e2e, false_640 = found_boxes, false_boxes
    crops, truth = [], []
    for img, boxes, texts in data:
        for b, t in zip(boxes, texts):
            if t is not None:
                crops.append(crop(img, b))
                truth.append(t)
    readings = reader.read(crops)
    res["reader_true_boxes_exact"] = round(sum(same_text(r[0], t) for r, t in zip(readings, truth))
                                           / max(1, len(truth)), 3)
    hits = 0
    for (img, boxes, texts), found in zip(data, e2e):
        for j, t in enumerate(texts):
            if t is None or j not in found:
                continue
            c = crop(img, found[j])
            hits += c is not None and same_text(reader.read([c])[0][0], t)
    res["end_to_end_640_exact"] = round(hits / max(1, len(truth)), 3)
    rng = np.random.default_rng(NEGATIVE_SEED)
    neg = [crop(img, b) for img, boxes, _ in data for b in non_plate_boxes(rng, img, boxes, NEGATIVES_PER_IMAGE)]
    neg = [c for c in neg if c is not None]
    res["non_plate_crops"] = len(neg)
    res["non_plate_confident_share"] = confident_share(reader.read(neg))
    falses = [c for c in (crop(img, b) for img, b in false_640) if c is not None]
    res["false_boxes_640"] = len(falses)
    res["false_boxes_640_confident_share"] = confident_share(reader.read(falses)) if falses else None
    res["black_crop_reading"] = list(reader.read([np.zeros((30, 100, 3), np.uint8)])[0])
    return res


def measure_detector(rows, detector_models, threads=2):
    """The detector files on photographs without texts (realsets.py's validation split):
    recall, precision and boxes per photograph at each input size."""
    rt = ort.Runtime(threads)
    res = {"images": len(rows), "plates": sum(len(r["boxes"]) for r in rows)}
    for size in (320, 640):
        sess = rt.session(open(os.path.join(detector_models, f"vantoria_anpr_d_v17_{size}p_fp32.dat"), "rb").read(),
                          "images", "output0")
        tp = npred = 0
        for r in rows:
            pred = detect(sess, np.asarray(Image.open(r["path"]).convert("RGB")), size)
            used, n = match(pred, r["boxes"])
            tp, npred = tp + len(used), npred + n
        res[f"detector_{size}_recall"] = round(tp / max(1, res["plates"]), 3)
        res[f"detector_{size}_precision"] = round(tp / max(1, npred), 3)
        res[f"detector_{size}_boxes_per_image"] = round(npred / max(1, len(rows)), 2)
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--models", default=os.path.join(HERE, "..", "models"))
    ap.add_argument("--reader-models", default=None, help="folder of the reader files; default: --models")
    ap.add_argument("--reader", default="fp32", choices=["fp32", "int8"])
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--json", default=None, help="also write the figures to this file")
    ap.add_argument("--split", choices=["val"], default=None,
                    help="measure the detector files on the real photographs' validation split "
                         "(realsets.py) instead of car-plates-voc")
    a = ap.parse_args()
    if a.split:
        import realsets
        res = measure_detector(realsets.rows(a.split), a.models, a.threads)
    else:
        res = measure(load_set(common.REAL_DIR), a.models, a.reader_models or a.models, a.threads, a.reader)
    print(json.dumps(res, indent=2, ensure_ascii=False))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(res, f, indent=2, ensure_ascii=False)


if __name__ == "__main__":
    main()
