"""Compare detector checkpoints by calibrated F1 on the selection scenes, at 320 and 640.

The trainer's own evaluation uses one input size and one score threshold, but each shipped
detector file has its own input size and calibrated threshold, and may come from its own
checkpoint. This prints, for every checkpoint, the best F1 over thresholds at each size and
their mean. With --real, it scores them instead on the real photographs' validation split
(realsets.py) as the shipped files run (640 as it is, 320 enlarged to 512, peaks inside a
higher one's box dropped) and prints each file's best F1 and the threshold at which a
photograph with one plate gets one box or fewer on average, the one the shipped files are given.
"""
import argparse
import sys

import numpy as np
import torch

import common
from models import DetectorNet
from train_detector import (REAL_GRID, REAL_VAL_SIZES, SCORE_GRID, net_rows, one_box_threshold,
                            real_sweep, real_val_set, threshold_sweep)


def compare_real(paths):
    sets = [(size, run) + real_val_set(size) for size, run in REAL_VAL_SIZES]
    for path in paths:
        st = common.load_ckpt(path)
        if st is None:
            sys.exit(f"{path}: no such checkpoint")
        net = DetectorNet.from_state(st["model"]).eval()
        line, total = [f"{path} step {st.get('step')}"], 0.0
        for size, run, xs, gts in sets:
            sw = real_sweep(net, xs, gts, size, run)
            k = int(np.argmax(sw[:, 0]))
            t = one_box_threshold(sw)
            j = int(np.argmin(np.abs(REAL_GRID - t)))
            total += sw[k, 0]
            line.append(f"{size}p: F1 {sw[k, 0]:.4f} at {REAL_GRID[k]} (boxes a photograph {sw[k, 3]:.2f}, "
                        f"a one-plate photograph {sw[k, 4]:.2f}); one box a one-plate photograph at {t}: "
                        f"recall {sw[j, 1]:.3f} precision {sw[j, 2]:.3f} boxes {sw[j, 3]:.2f} F1 {sw[j, 0]:.4f}")
        line.append(f"mean best F1 {total / len(sets):.4f}")
        print(" | ".join(line), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--n", type=int, default=300, help="selection scenes per size")
    ap.add_argument("--sizes", default="320,640", help="input sizes to compare at")
    ap.add_argument("--run-size", type=int, default=None,
                    help="enlarge each input to this size before the network, as export's --run-sizes")
    ap.add_argument("--inside", action="store_true",
                    help="drop peaks inside a higher one's box, as the 640p file does")
    ap.add_argument("--real", action="store_true",
                    help="score on the real photographs' validation split instead of the drawn scenes")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    if a.real:
        return compare_real(a.checkpoints)
    sets = {s: common.synthetic_scene_set(a.n, 535353, s) for s in map(int, a.sizes.split(","))}
    for path in a.checkpoints:
        st = common.load_ckpt(path)
        if st is None:
            sys.exit(f"{path}: no such checkpoint")
        net = DetectorNet.from_state(st["model"])
        net.eval()
        line, total = [f"{path} step {st.get('step')}"], 0.0
        for size, (xs, boxes, ignored) in sets.items():
            sweep = threshold_sweep(net_rows(net, xs, size, inside=a.inside, run_size=a.run_size), boxes, ignored)
            k = int(np.argmax(sweep[:, 0]))
            (f1, rec, prec), t = sweep[k], SCORE_GRID[k]
            total += f1
            line.append(f"{size}: F1 {f1:.4f} at {t} (recall {rec:.3f} precision {prec:.3f})")
        line.append(f"mean {total / len(sets):.4f}")
        print(" | ".join(line), flush=True)


if __name__ == "__main__":
    main()
