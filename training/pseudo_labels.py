"""Plate texts for the real photographs' boxes (realsets.py), which carry none: each box is cut
as the engines cut a detection and read by two teachers, the reader files of two folders (the
shipped reader and the pretrained text recogniser exported as a reader), and a text is kept
only where both read the same and it looks like a registration. The labels go to a JSONL file
outside the repository, one line per kept box: set, file, split, box, text and both confidences.

    /usr/bin/python3 pseudo_labels.py --teachers ../models /work/train/teacher-rec --out /work/train/pseudo.jsonl
"""
import argparse
import json
import re

import numpy as np
from PIL import Image

import ort
import realsets
from evaluate_real import Reader, crop

# Latin capitals and digits with at least one digit, or a Chinese province character first
PLATE = re.compile(r"^(?=.*[0-9])[A-Z0-9]{4,8}$|^[^\x00-\x7f][A-Z][A-Z0-9]{5,6}$")
MIN_WIDTH = 20  # narrower boxes are too small to read


def plate_like(text):
    return bool(PLATE.match(text))


def agreed(readings):
    """The teachers' common text when every one read the same plate-like text, else None."""
    texts = {t for t, _ in readings}
    if len(texts) != 1:
        return None
    text = texts.pop()
    return text if plate_like(text) else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--teachers", nargs="+", required=True, help="folders holding a reader's fp32 file and config")
    ap.add_argument("--out", required=True)
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    rt = ort.Runtime(a.threads)
    teachers = [Reader(rt, d) for d in a.teachers]
    kept = seen = small = 0
    per_set = {}
    with open(a.out, "w", encoding="utf-8") as f:
        for split in ("train", "val"):
            for r in realsets.rows(split):
                img = np.asarray(Image.open(r["path"]).convert("RGB"))
                for box in r["boxes"]:
                    seen += 1
                    c = crop(img, box)
                    if c is None or c.shape[1] < MIN_WIDTH:
                        small += 1
                        continue
                    readings = [t.read([c])[0] for t in teachers]
                    text = agreed(readings)
                    if text is None:
                        continue
                    kept += 1
                    per_set[(r["set"], split)] = per_set.get((r["set"], split), 0) + 1
                    f.write(json.dumps({"set": r["set"], "file": r["file"], "split": split, "box": box,
                                        "text": text, "confidences": [c for _, c in readings]},
                                       ensure_ascii=False) + "\n")
    print(f"boxes {seen}, too small {small}, kept {kept}")
    for (s, split), n in sorted(per_set.items()):
        print(f"  {s} {split}: {n}")


if __name__ == "__main__":
    main()
