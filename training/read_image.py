"""Read the plates of one photograph with the shipped model files, as the engines do
(detector, crop, reader), using ONNX Runtime. For checking models, not a product."""
import argparse
import json
import os

import numpy as np
from PIL import Image

import common
import ort
import plategen as g
from evaluate import decode
from train_detector import rows_to_boxes

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("image")
    ap.add_argument("--models", default=os.path.join(HERE, "..", "models"))
    ap.add_argument("--size", type=int, default=640, choices=[320, 640])
    ap.add_argument("--reader", default="fp32", choices=["fp32", "int8"])
    ap.add_argument("--region", default="univ")
    a = ap.parse_args()
    rt = ort.Runtime(2)
    img = np.asarray(Image.open(a.image).convert("RGB"))
    H, W = img.shape[:2]
    det = rt.session(open(os.path.join(a.models, f"vantoria_anpr_d_v17_{a.size}p_fp32.dat"), "rb").read(),
                     "images", "output0")
    rows = det.run(common.to_tensor(g.pil_resize(img, (a.size, a.size))[None]).numpy())
    boxes, scores = rows_to_boxes(rows[0] if rows.ndim == 3 else rows)
    cfg = json.load(open(os.path.join(a.models, f"vantoria_anpr_r_v17_{a.reader}_config.dat"), encoding="utf-8"))
    rd = rt.session(open(os.path.join(a.models, f"vantoria_anpr_r_v17_{a.reader}.dat"), "rb").read(),
                    "images", "scores")
    h, w = cfg["input_size"]
    allowed = None if a.region == "univ" else cfg["national_mappings"][a.region]
    for b, s in zip(boxes, scores):
        x1, y1, x2, y2 = int(b[0] * W), int(b[1] * H), int(b[2] * W), int(b[3] * H)
        if x2 <= x1 or y2 <= y1:
            continue
        crop = g.pil_resize(np.ascontiguousarray(img[y1:y2, x1:x2]), (w, h))
        text, conf = decode(rd.run(common.to_tensor(crop[None]).numpy())[0], cfg["vocab"], allowed)
        print(json.dumps({"bbox": [x1, y1, x2, y2], "score": round(float(s), 3), "text": text,
                          "confidence": conf}, ensure_ascii=False))


if __name__ == "__main__":
    main()
