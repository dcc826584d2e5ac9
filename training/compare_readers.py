"""Compare reader checkpoints on a large selection set, each paired against the first.

A 2,000-crop set cannot tell apart readers a few tenths of a point apart (its standard error
is about 0.4 points). This reads --n fresh crops with every checkpoint and counts, against
the first one given (the reference), the crops each reads that the reference misses (b) and
the reverse (c); b - c >= 2 * sqrt(b + c) is a paired sign test at about 5 %.
"""
import argparse
import math
import sys

import numpy as np
import torch

import common
import plategen as g
from models import reader_from_state
from train_reader import read_ok


def load_reader(spec):
    try:
        weights, st = common.load_weights(spec)
    except ValueError as e:
        sys.exit(str(e))
    return reader_from_state({"model": weights, "arch": st.get("arch", {})}).eval()


def paired(ok, ref):
    """(b, c, significant): crops only this reader reads, crops only the reference reads."""
    b, c = int((ok & ~ref).sum()), int((ref & ~ok).sum())
    return b, c, b + c > 0 and b - c >= 2 * math.sqrt(b + c)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("checkpoints", nargs="+", help="the first is the reference")
    ap.add_argument("--n", type=int, default=10000, help="selection crops")
    ap.add_argument("--seed", type=int, default=909090, help="the selection set's seed")
    ap.add_argument("--threads", type=int, default=4)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    nets = [(spec, load_reader(spec)) for spec in a.checkpoints]
    h, w = nets[0][1].input_size
    xs, ys = common.synthetic_reader_set(a.n, a.seed, w, h)
    real = common.real_crops("val")
    rx = np.stack([g.pil_resize(img, (w, h)) for img, _ in real]) if real else None
    ry = [text for _, text in real]
    ref = None
    for spec, net in nets:
        if net.input_size != (h, w):
            sys.exit(f"{spec}: input {net.input_size}, the reference's is {(h, w)}")
        ok = read_ok(net, xs, ys)
        line = f"{spec}: selection {100 * ok.mean():.2f} %"
        if rx is not None:
            line += f", real split {100 * read_ok(net, rx, ry).mean():.1f} %"
        if ref is None:
            ref = ok
        else:
            b, c, sig = paired(ok, ref)
            line += f", against the reference +{b} -{c}" + (" (significant)" if sig else "")
        fifths = [int((~part).sum()) for part in np.array_split(ok, 5)]
        print(line + f", misses per fifth easy to hard {fifths}", flush=True)


if __name__ == "__main__":
    main()
