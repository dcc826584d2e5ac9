"""The real photographs with plate boxes that the detector trains on, and their validation split.

Sets (under VANTORIA_REAL_DATA): openimages-plates, web-car-plates, ro-dashcam-plates. The
split is a seeded rule, so it is the same on every machine: a photograph is in the validation
split when the SHA-256 of the seed and its group key falls in the first VAL_PERCENT of the
range. The group is the file itself, except for the dash-camera frames, which are grouped by
drive and minute: neighbouring frames show the same cars, and a car seen in training must not
be counted again in validation. car-plates-voc is measurement only and is never listed here.

    /usr/bin/python3 realsets.py --list val      # the validation split's files, one a line
"""
import argparse
import hashlib
import json
import os

import common

SETS = ("openimages-plates", "web-car-plates", "ro-dashcam-plates")
SPLIT_SEED = "vantoria-real-val-1"
VAL_PERCENT = 15


def group_key(set_name, row):
    if row.get("video") is not None and row.get("second") is not None:
        return f"{set_name}/{row['video']}/{int(row['second']) // 60}"
    return f"{set_name}/{row['file']}"


def split_of(set_name, row):
    h = hashlib.sha256(f"{SPLIT_SEED}:{group_key(set_name, row)}".encode()).digest()
    return "val" if int.from_bytes(h[:8], "big") % 100 < VAL_PERCENT else "train"


def rows(split, root=None, sets=SETS):
    """[{set, path, boxes, width, height}] of one split ("train", "val" or "all"); boxes as
    [x1, y1, x2, y2] pixels. A set that is not there is left out."""
    root = root or common.REAL_DIR
    out = []
    for s in sets:
        path = os.path.join(root, s, "labels.jsonl")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            for line in f:
                if not line.strip():
                    continue
                r = json.loads(line)
                if split != "all" and split_of(s, r) != split:
                    continue
                out.append({"set": s, "file": r["file"], "path": os.path.join(root, s, r["file"]),
                            "boxes": [list(map(float, b)) for b in (r.get("boxes") or [])],
                            "width": r["width"], "height": r["height"]})
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", choices=["train", "val"], default=None, help="print the split's files")
    a = ap.parse_args()
    if a.list:
        for r in rows(a.list):
            print(f"{r['set']}/{r['file']}")
        return
    for split in ("train", "val"):
        rs = rows(split)
        counts = {s: (sum(r["set"] == s for r in rs), sum(len(r["boxes"]) for r in rs if r["set"] == s))
                  for s in SETS}
        print(split, ", ".join(f"{s} {n} photographs {b} boxes" for s, (n, b) in counts.items()))


if __name__ == "__main__":
    main()
