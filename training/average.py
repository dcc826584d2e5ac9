"""Average the weights of several checkpoints of one network into a new checkpoint.

Stages run from the same weights with different data seeds end near one another; the
mean of their weights often reads better than any of them. CK:ema takes a run's moving
average from its last.pt instead of its trained weights.
"""
import argparse
import sys

import common


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", required=True)
    ap.add_argument("checkpoints", nargs="+")
    a = ap.parse_args()
    states, first = [], None
    for spec in a.checkpoints:
        try:
            weights, st = common.load_weights(spec)
        except ValueError as e:
            sys.exit(str(e))
        states.append(weights)
        first = first or st
    try:
        model = common.average_states(states)
    except ValueError as e:
        sys.exit(str(e))
    extra = {"arch": first["arch"]} if "arch" in first else {}
    common.save_ckpt(a.out, model=model, step="average of " + " ".join(a.checkpoints), **extra)
    print(f"saved {a.out}")


if __name__ == "__main__":
    main()
