"""Evaluate the shipped model files the way the engines run them.

Runs the .dat files with ONNX Runtime (through ort.py) and decodes like the engines:
reader softmax per position, region mask, renormalise, argmax, stop at index 3, skip 0-2;
detector rows filtered at score 0.25, suppressed at IoU 0.5.
Prints the held-out synthetic reader exact match (fp32 and int8), the real validation
split's exact match, and the detector's recall and precision at IoU 0.5 at 320 and 640.
"""
import argparse
import json
import os
import time

import numpy as np

import common
import ort
import plategen as g
from train_detector import match, rows_to_boxes, score

HERE = os.path.dirname(os.path.abspath(__file__))


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def decode(scores, vocab, allowed=None):
    """One image's (T, C) scores to (text, confidence), as the reader engine does."""
    conf = np.float32(1.0)
    out = []
    for row in scores:
        p = softmax(row.astype(np.float32)).astype(np.float32)
        if allowed is not None:
            m = np.zeros_like(p)
            m[allowed] = p[allowed]
            s = m.sum(dtype=np.float32)
            q = m / s if s > 0 else p
        else:
            q = p
        k = int(np.argmax(q))
        conf = np.float32(conf * q[k])
        if k == 3:
            break
        if k > 3:
            out.append(k)
    return "".join(vocab[k] for k in out if k < len(vocab)), int(float(conf) * 100)


def reader_hits(sess, cfg, xs, ys, region=None, bs=64):
    allowed = None if region in (None, "univ") else cfg["national_mappings"][region]
    hits = []
    for i in range(0, len(xs), bs):
        scores = sess.run(common.to_tensor(xs[i:i + bs]).numpy())
        for s, y in zip(scores, ys[i:i + bs]):
            hits.append(decode(s, cfg["vocab"], allowed)[0] == y)
    return np.array(hits, dtype=bool)


def reader_accuracy(sess, cfg, xs, ys, region=None):
    return float(reader_hits(sess, cfg, xs, ys, region).mean()) if len(xs) else 0.0


def by_fifths(hits):
    """Exact match per fifth of the held-out set, which runs from easy to hard."""
    return [round(float(part.mean()), 3) for part in np.array_split(hits, 5) if len(part)]


# plate widths in the scene image, pixels (scenes are 360 to 720 pixels wide)
WIDTH_BANDS = [12, 24, 48, 96, 192]


def recall_by_width(rows, gts, igs, widths):
    """[[lowest width, plates, recall], ...] per band of WIDTH_BANDS."""
    found, total = np.zeros(len(WIDTH_BANDS)), np.zeros(len(WIDTH_BANDS))
    for r, gt, ig, ws in zip(rows, gts, igs, widths):
        b, _ = rows_to_boxes(r)
        hit, _ = match(b, gt, ignored=ig)
        for j, w in enumerate(ws):
            k = max(0, int(np.searchsorted(WIDTH_BANDS, w, side="right")) - 1)
            found[k] += j in hit
            total[k] += 1
    return [[lo, int(n), round(float(f / n), 3) if n else None] for lo, f, n in zip(WIDTH_BANDS, found, total)]


# Fresh and larger than the earlier sets (1,000 crops, seed 777; 300 scenes, seed 888): those
# were too small to trust, and the reader's had been used to choose between candidates, which
# flattered the one shipped.
READER_SEED = 3777
DETECTOR_SEED = 3888


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--models", default=os.path.join(HERE, "..", "models"))
    ap.add_argument("--reader-n", type=int, default=4000)
    ap.add_argument("--detector-n", type=int, default=1200)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--json", default=None, help="also write the figures to this file")
    ap.add_argument("--smoke", action="store_true")
    a = ap.parse_args()
    if a.smoke:
        a.reader_n, a.detector_n = 16, 4
    rt = ort.Runtime(a.threads)
    res = {"onnxruntime": rt.version}
    cfg = json.load(open(os.path.join(a.models, "vantoria_anpr_r_v17_fp32_config.dat"), encoding="utf-8"))
    H, W = cfg["input_size"]
    t = time.time()
    xs, ys = common.synthetic_reader_set(a.reader_n, READER_SEED, W, H)
    real = [] if a.smoke else common.real_crops("val")
    for name in ("fp32", "int8"):
        data = open(os.path.join(a.models, f"vantoria_anpr_r_v17_{name}.dat"), "rb").read()
        sess = rt.session(data, "images", "scores")
        hits = reader_hits(sess, cfg, xs, ys)
        res[f"reader_{name}_synthetic_exact"] = float(hits.mean())
        res[f"reader_{name}_synthetic_exact_by_difficulty"] = by_fifths(hits)
        if real:
            rx = np.stack([g.pil_resize(i, (W, H)) for i, _ in real])
            ry = [t_ for _, t_ in real]
            res[f"reader_{name}_real_cn_exact"] = reader_accuracy(sess, cfg, rx, ry)
            res[f"reader_{name}_real_cn_exact_region_china"] = reader_accuracy(sess, cfg, rx, ry, "china")
    res["reader_synthetic_n"] = len(xs)
    res["reader_real_cn_n"] = len(real)
    sets = [("", DETECTOR_SEED, a.detector_n, [])]
    if real:
        # the real validation crops as the plates of synthetic scenes (no real photographs
        # with plate boxes are available)
        sets.append(("_real_cn_in_scenes", 889, max(4, a.detector_n // 2), [i for i, _ in real]))
    for tag, seed, n_scenes, plates in sets:
        g.REAL_PLATES[:] = plates
        g.REAL_PLATE_FRAC = 1.0 if plates else 0.0
        rng = np.random.default_rng(seed)
        scenes, ignored_n = [], 0
        for i in range(n_scenes):
            img, boxes, ignored = g.scene_sample(rng, i / max(1, n_scenes - 1))
            h, w = img.shape[:2]
            scenes.append((img, common.fractions(boxes, w, h), common.fractions(ignored, w, h),
                           [b[2] - b[0] for b in boxes]))
            ignored_n += len(ignored)
        for size in (320, 640):
            data = open(os.path.join(a.models, f"vantoria_anpr_d_v17_{size}p_fp32.dat"), "rb").read()
            sess = rt.session(data, "images", "output0")
            rows = []
            for img, *_ in scenes:
                r = sess.run(common.to_tensor(g.pil_resize(img, (size, size))[None]).numpy())
                rows.append(r[0] if r.ndim == 3 else r)
            rec, prec = score(rows, [s[1] for s in scenes], [s[2] for s in scenes])
            res[f"detector{tag}_{size}_recall"] = rec
            res[f"detector{tag}_{size}_precision"] = prec
            if not tag:
                res[f"detector_{size}_recall_by_width"] = recall_by_width(
                    rows, *zip(*[s[1:] for s in scenes]))
        res[f"detector{tag}_scenes"] = len(scenes)
        res[f"detector{tag}_plates"] = sum(len(s[1]) for s in scenes)
        res[f"detector{tag}_ignored"] = ignored_n
    g.REAL_PLATES[:] = []
    res["seconds"] = round(time.time() - t, 1)
    print(json.dumps(res, indent=2))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(res, f, indent=2)


if __name__ == "__main__":
    main()
