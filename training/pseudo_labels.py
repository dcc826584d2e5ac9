"""Plate texts for the real photographs' boxes (realsets.py), which carry none: each box is cut
as the engines cut a detection and read by two teachers, the reader files of two folders (the
shipped reader and the pretrained text recogniser exported as a reader), and a text is kept
only where both read the same and it looks like a registration. The labels go to a JSONL file
outside the repository, one line per kept box: set, file, split, box, text and both confidences.

With `--rule recut` (the default) each box is also read cut a little looser and a little tighter,
and a text is kept when every teacher reads it on one of the three cuts (one such text only), or
when the teachers' readings of the box differ only by the letter O against the digit 0 (settled
by the neighbouring characters); `--rule same` keeps only the same reading of the box itself.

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


def recuts(box):
    """The box, a little looser and a little tighter: a reader's text can hang on a pixel."""
    x1, y1, x2, y2 = box
    w, h = x2 - x1, y2 - y1
    return [box, [x1 - 0.06 * w, y1 - 0.1 * h, x2 + 0.06 * w, y2 + 0.1 * h],
            [x1 + 0.03 * w, y1 + 0.05 * h, x2 - 0.03 * w, y2 - 0.05 * h]]


def settle_o_zero(texts):
    """One text for readings that differ only where one has the letter O and another the digit
    0, else None. Plates group letters and digits: at each such place the letter when the
    neighbours are letters only, the digit when they are digits only, else the first reading's."""
    if len({len(t) for t in texts}) != 1 or len(set(texts)) == 1:
        return None
    first, out = texts[0], []
    for i, chars in enumerate(zip(*texts)):
        kinds = set(chars)
        if len(kinds) == 1:
            out.append(chars[0])
            continue
        if kinds != {"O", "0"}:
            return None
        near = [first[j] for j in (i - 1, i + 1) if 0 <= j < len(first) and first[j] not in "O0"]
        if near and all(c.isalpha() for c in near):
            out.append("O")
        elif near and all(c.isdigit() for c in near):
            out.append("0")
        else:
            out.append(first[i])
    return "".join(out)


def agreed_recut(readings):
    """readings: per teacher, its (text, confidence) of each cut of recuts(), the box first.
    The text every teacher read on one of the cuts, when there is one such plate-like text, or
    the readings of the box settled by settle_o_zero(); else None."""
    same = agreed([r[0] for r in readings])
    if same:
        return same
    common = set.intersection(*({t for t, _ in r} for r in readings))
    common = {t for t in common if plate_like(t)}
    if common:
        return common.pop() if len(common) == 1 else None
    text = settle_o_zero([r[0][0] for r in readings])
    return text if text and plate_like(text) else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--teachers", nargs="+", required=True, help="folders holding a reader's fp32 file and config")
    ap.add_argument("--out", required=True)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--rule", choices=("recut", "same"), default="recut")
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
                    if a.rule == "same":
                        readings = [t.read([c])[0] for t in teachers]
                        text = agreed(readings)
                    else:
                        cuts = [crop(img, b) for b in recuts(box)]
                        cuts = [x if x is not None else c for x in cuts]
                        readings = [t.read(cuts) for t in teachers]
                        text = agreed_recut(readings)
                        readings = [r[0] for r in readings]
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
