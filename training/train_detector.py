"""Train the plate detector (anchor-free centre heat map, stride 8 or 4) on synthetic scenes.

Resumable: the checkpoint in --out is picked up automatically.
"""
import argparse
import multiprocessing as mp
import math
import os
import time

import cv2
import numpy as np
import torch
import torch.nn.functional as F
from torch.utils.data import DataLoader, IterableDataset

from PIL import Image

import common
import plategen as g
import realistic
import realsets
from models import DetectorNet, decode_det_map, run_detector


class RealPhotos:
    """The real photographs of one split, kept as their JPEG bytes (a worker decodes what it
    draws). A drawn sample is a random zoom on the photograph, stretched to a square as the
    engines stretch their input, mirrored half the time, its light and colour changed."""

    def __init__(self, split="train", root=None):
        self.rows = [r for r in realsets.rows(split, root) if r["boxes"]]
        self.data = [open(r["path"], "rb").read() for r in self.rows]

    def __len__(self):
        return len(self.rows)

    def sample(self, rng, size):
        i = int(rng.integers(len(self.rows)))
        img = cv2.cvtColor(cv2.imdecode(np.frombuffer(self.data[i], np.uint8), cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
        H, W = img.shape[:2]
        boxes = np.array(self.rows[i]["boxes"], np.float32)
        if rng.random() < 0.6:  # a zoom: a window of 45 to 100 % of each side
            cw, ch = W * rng.uniform(0.45, 1.0), H * rng.uniform(0.45, 1.0)
            x0, y0 = rng.uniform(0, W - cw), rng.uniform(0, H - ch)
        else:
            x0 = y0 = 0.0
            cw, ch = float(W), float(H)
        c = np.array([x0, y0, x0, y0], np.float32)
        clipped = np.clip(boxes - c, 0, [cw, ch, cw, ch])
        area = (boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1])
        kept = (clipped[:, 2] - clipped[:, 0]) * (clipped[:, 3] - clipped[:, 1]) / np.maximum(area, 1e-6)
        img = img[int(y0):int(y0 + ch), int(x0):int(x0 + cw)]
        if rng.random() < 0.5:
            img = img[:, ::-1]
            clipped = clipped[:, [2, 1, 0, 3]] * [-1, 1, -1, 1] + [cw, 0, cw, 0]
        img = g.pil_resize(np.ascontiguousarray(img), (size, size)).astype(np.float32)
        # light, contrast and colour
        img = (img - 128) * rng.uniform(0.7, 1.3) + 128 + rng.uniform(-30, 30)
        img = img * rng.uniform(0.85, 1.15, 3)
        img = img.clip(0, 255).astype(np.uint8)
        if rng.random() < 0.2:
            img = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.5, 1.5))
        frac = lambda bs: [[b[0] / cw, b[1] / ch, b[2] / cw, b[3] / ch] for b in bs]
        # a plate the window cuts badly is neither to find nor a false find
        return img, frac(clipped[kept >= 0.6]), frac(clipped[(kept < 0.6) & (kept > 0)])


class SceneStream(IterableDataset):
    def __init__(self, seed, start_step, progress, size, ramp, car_frac=0.0, real=None, real_frac=0.0):
        self.seed, self.start, self.progress, self.size, self.ramp = seed, start_step, progress, size, ramp
        self.car_frac = car_frac
        self.real, self.real_frac = real, real_frac

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        wid, nw = (info.id, info.num_workers) if info else (0, 1)
        rng = np.random.default_rng([self.seed, self.start, wid, 7])
        while True:
            dmax = min(1.0, 0.35 + self.progress.value / self.ramp)
            if self.real is not None and rng.random() < self.real_frac:
                yield self.real.sample(rng, self.size) + (True,)
                continue
            if self.car_frac and rng.random() < self.car_frac:
                img, boxes, ignored = realistic.car_scene(rng, rng.uniform(0, dmax))
            else:
                img, boxes, ignored = g.scene_sample(rng, rng.uniform(0, dmax))
            H, W = img.shape[:2]
            x = g.pil_resize(img, (self.size, self.size))
            yield x, common.fractions(boxes, W, H), common.fractions(ignored, W, H), False


def make_targets(boxes_list, size, ignored_list, stride=8):
    gsz = size // stride
    n = len(boxes_list)
    heat = np.zeros((n, gsz, gsz), np.float32)
    reg = np.zeros((n, 4, gsz, gsz), np.float32)
    mask = np.zeros((n, gsz, gsz), np.float32)
    ign = np.zeros((n, gsz, gsz), np.float32)
    ys, xs = np.mgrid[0:gsz, 0:gsz].astype(np.float32)
    for i, ignored in enumerate(ignored_list):
        # no penalty for finding a hidden or tiny plate: the cells around it are left out
        for x0, y0, x1, y1 in ignored:
            gx0, gy0 = max(0, int(x0 * gsz) - 1), max(0, int(y0 * gsz) - 1)
            gx1, gy1 = min(gsz, int(math.ceil(x1 * gsz)) + 1), min(gsz, int(math.ceil(y1 * gsz)) + 1)
            ign[i, gy0:gy1, gx0:gx1] = 1.0
    for i, boxes in enumerate(boxes_list):
        # larger boxes first so that small ones win their centre cells
        for x0, y0, x1, y1 in sorted(boxes, key=lambda b: -(b[2] - b[0]) * (b[3] - b[1])):
            wpx, hpx = (x1 - x0) * size, (y1 - y0) * size
            if wpx < 2 or hpx < 2:
                continue
            cx, cy = (x0 + x1) / 2 * size / stride, (y0 + y1) / 2 * size / stride
            ix, iy = min(gsz - 1, int(cx)), min(gsz - 1, int(cy))
            sx = max(0.35, wpx / stride * 0.16)
            sy = max(0.35, hpx / stride * 0.16)
            gmap = np.exp(-((xs - ix) ** 2 / (2 * sx * sx) + (ys - iy) ** 2 / (2 * sy * sy)))
            heat[i] = np.maximum(heat[i], gmap)
            heat[i, iy, ix] = 1.0
            reg[i, :, iy, ix] = [cx - ix, cy - iy, math.log(wpx / 32.0), math.log(hpx / 32.0)]
            mask[i, iy, ix] = 1.0
    ign = np.where(heat >= 0.5, 0.0, ign).astype(np.float32)
    return torch.from_numpy(heat), torch.from_numpy(reg), torch.from_numpy(mask), torch.from_numpy(ign)


def collate(items, size, stride=8):
    x = common.to_tensor(np.stack([i[0] for i in items]))
    boxes, ignored = [i[1] for i in items], [i[2] for i in items]
    real = torch.tensor([bool(i[3]) if len(i) > 3 else False for i in items])
    return (x,) + make_targets(boxes, size, ignored, stride) + (boxes, ignored, real)


def giou(a, b):
    """Generalised IoU of boxes given as (cx, cy, w, h) along dim 1."""
    a0, a1 = a[:, :2] - a[:, 2:] / 2, a[:, :2] + a[:, 2:] / 2
    b0, b1 = b[:, :2] - b[:, 2:] / 2, b[:, :2] + b[:, 2:] / 2
    inter = (torch.min(a1, b1) - torch.max(a0, b0)).clamp(min=0).prod(1)
    union = a[:, 2:].prod(1) + b[:, 2:].prod(1) - inter
    hull = (torch.max(a1, b1) - torch.min(a0, b0)).prod(1)
    iou = inter / union.clamp(min=1e-9)
    return iou - (hull - union) / hull.clamp(min=1e-9)


def trimmed(mask, cell_loss, real, share):
    """mask without the real photographs' plates whose box loss is among the highest share
    of them in the batch: about one box in ten of the photographs is shifted off its plate,
    and fitting such a box teaches a wrong one (the cells are left out of the box loss only)."""
    if share <= 0 or real is None or not bool(real.any()):
        return mask
    sel = (mask > 0) & real.view(-1, 1, 1)
    n = int(sel.sum())
    drop = int(n * share)
    if drop == 0:
        return mask
    cut = torch.topk(cell_loss.detach()[sel], drop).values[-1]
    return torch.where(sel & (cell_loss.detach() >= cut), torch.zeros_like(mask), mask)


def det_loss(out, heat, reg, mask, ign, iou_weight=0.0, stride=8, real=None, trim=0.0):
    p = torch.sigmoid(out[:, 0]).clamp(1e-4, 1 - 1e-4)
    pos = (heat >= 1.0).float()
    npos = pos.sum().clamp(min=1.0)
    lpos = -(pos * (1 - p) ** 2 * torch.log(p)).sum()
    lneg = -((1 - pos) * (1 - ign) * (1 - heat) ** 4 * p ** 2 * torch.log(1 - p)).sum()
    focal = (lpos + lneg) / npos
    off = torch.sigmoid(out[:, 1:3])
    if trim > 0:
        cell = (F.l1_loss(off, reg[:, 0:2], reduction="none").sum(1)
                + F.smooth_l1_loss(out[:, 3:5], reg[:, 2:4], reduction="none", beta=0.1).sum(1))
        mask = trimmed(mask, cell, real, trim)
    m = mask.unsqueeze(1)
    loff = (F.l1_loss(off, reg[:, 0:2], reduction="none") * m).sum() / npos
    lsz = (F.smooth_l1_loss(out[:, 3:5], reg[:, 2:4], reduction="none", beta=0.1) * m).sum() / npos
    lbox = loff + lsz
    if iou_weight > 0:
        # the offset and size losses weigh a one-pixel error alike on every plate, but on a
        # plate a few pixels high it decides whether the box overlaps enough to count
        sel = mask.flatten() > 0
        cells = lambda t: t.permute(0, 2, 3, 1).reshape(-1, t.shape[1])[sel]
        # centres and sizes in cells: sizes are stored as log(pixels / 32)
        k = 32.0 / stride
        pred = torch.cat([cells(off), k * torch.exp(cells(out[:, 3:5]).clamp(-6, 6))], 1)
        true = torch.cat([cells(reg[:, 0:2]), k * torch.exp(cells(reg[:, 2:4]))], 1)
        lbox = lbox + iou_weight * (1 - giou(pred, true)).sum() / npos
    return focal + lbox, focal.item(), lbox.item()


def nms(boxes, scores, thr):
    order = np.argsort(-scores, kind="stable")
    keep = []
    while order.size:
        i = order[0]
        keep.append(i)
        if order.size == 1:
            break
        rest = order[1:]
        xx0 = np.maximum(boxes[i, 0], boxes[rest, 0])
        yy0 = np.maximum(boxes[i, 1], boxes[rest, 1])
        xx1 = np.minimum(boxes[i, 2], boxes[rest, 2])
        yy1 = np.minimum(boxes[i, 3], boxes[rest, 3])
        inter = np.clip(xx1 - xx0, 0, None) * np.clip(yy1 - yy0, 0, None)
        a = (boxes[i, 2] - boxes[i, 0]) * (boxes[i, 3] - boxes[i, 1])
        b = (boxes[rest, 2] - boxes[rest, 0]) * (boxes[rest, 3] - boxes[rest, 1])
        iou = inter / np.maximum(a + b - inter, 1e-9)
        order = rest[iou <= thr]
    return keep


def rows_to_boxes(rows, conf=0.25, iou=0.5):
    """The engine's post-processing on fractions: score filter, corners, NMS."""
    rows = rows[rows[:, 4] >= conf]
    if not len(rows):
        return np.zeros((0, 4)), np.zeros(0)
    b = np.stack([rows[:, 0] - rows[:, 2] / 2, rows[:, 1] - rows[:, 3] / 2,
                  rows[:, 0] + rows[:, 2] / 2, rows[:, 1] + rows[:, 3] / 2], 1).clip(0, 1)
    # A box with nothing left inside the image is no detection (nor a false one).
    inside = (b[:, 2] > b[:, 0]) & (b[:, 3] > b[:, 1])
    b, rows = b[inside], rows[inside]
    if not len(rows):
        return np.zeros((0, 4)), np.zeros(0)
    k = nms(b, rows[:, 4], iou)
    return b[k], rows[k, 4]


def iou_matrix(a, b):
    if not len(a) or not len(b):
        return np.zeros((len(a), len(b)))
    a, b = np.asarray(a)[:, None], np.asarray(b)[None]
    inter = (np.clip(np.minimum(a[..., 2], b[..., 2]) - np.maximum(a[..., 0], b[..., 0]), 0, None) *
             np.clip(np.minimum(a[..., 3], b[..., 3]) - np.maximum(a[..., 1], b[..., 1]), 0, None))
    ar = (a[..., 2] - a[..., 0]) * (a[..., 3] - a[..., 1])
    br = (b[..., 2] - b[..., 0]) * (b[..., 3] - b[..., 1])
    return inter / np.maximum(ar + br - inter, 1e-12)


def match(pred, gt, thr=0.5, ignored=()):
    """Greedy one-to-one matching; returns (indices of the ground truths found, predictions
    counted). An unmatched prediction whose centre lies in an ignored box is not counted."""
    m = iou_matrix(pred, gt)
    used, npred = set(), 0
    for i in range(len(pred)):
        hit = False
        if len(gt):
            j = int(np.argmax(np.where([k in used for k in range(len(gt))], -1, m[i])))
            if m[i, j] >= thr and j not in used:
                used.add(j)
                hit = True
        if not hit:
            cx, cy = (pred[i][0] + pred[i][2]) / 2, (pred[i][1] + pred[i][3]) / 2
            if any(b[0] <= cx <= b[2] and b[1] <= cy <= b[3] for b in ignored):
                continue
        npred += 1
    return used, npred


def match_counts(pred, gt, thr=0.5, ignored=()):
    """(true positives, predictions, ground truths) of match()."""
    found, npred = match(pred, gt, thr, ignored)
    return len(found), npred, len(gt)


def score(rows, gts, igs, conf=0.25):
    """Recall and precision of per-image detector rows against plate and ignored boxes."""
    tp = npred = ngt = 0
    for r, gt, ig in zip(rows, gts, igs):
        b, _ = rows_to_boxes(r, conf)
        t, p, n = match_counts(b, gt, ignored=ig)
        tp, npred, ngt = tp + t, npred + p, ngt + n
    return tp / max(1, ngt), tp / max(1, npred)


SCORE_GRID = np.round(np.arange(0.15, 0.801, 0.025), 3)


def threshold_sweep(rows, gts, igs):
    """F1, recall and precision at every score threshold of SCORE_GRID, one row each."""
    out = []
    for t in SCORE_GRID:
        rec, prec = score(rows, gts, igs, t)
        out.append((2 * rec * prec / max(1e-9, rec + prec), rec, prec))
    return np.array(out)


def net_rows(net, xs, size, bs=25, inside=False, run_size=None):
    out = []
    with torch.no_grad():
        for i in range(0, len(xs), bs):
            m, at = run_detector(net, common.to_tensor(xs[i:i + bs]), run_size)
            out.append(decode_det_map(m, at, inside=inside).numpy())
    return np.concatenate(out)


REAL_GRID = np.round(np.arange(0.05, 0.801, 0.025), 3)
# the real validation split at each detector file's input size, and the size its network runs at
REAL_VAL_SIZES = ((640, None), (320, 512))


def real_val_set(size, root=None):
    """The real validation photographs stretched to size x size, and their plate boxes."""
    xs, gts = [], []
    for r in realsets.rows("val", root):
        img = np.asarray(Image.open(r["path"]).convert("RGB"))
        H, W = img.shape[:2]
        xs.append(g.pil_resize(img, (size, size)))
        gts.append(common.fractions(r["boxes"], W, H))
    return np.stack(xs), gts


def real_sweep(net, xs, gts, size, run_size=None, grid=REAL_GRID):
    """Per score threshold of grid: F1, recall, precision, boxes per photograph, and boxes per
    photograph among those with one plate, with the shipped graphs' post-processing (local
    peaks, peaks inside a higher one's box dropped)."""
    rows = net_rows(net, xs, size, inside=True, run_size=run_size)
    single = [len(gt) == 1 for gt in gts]
    out = []
    for t in grid:
        tp = npred = nsingle = 0
        for r, gt, one in zip(rows, gts, single):
            b, _ = rows_to_boxes(r, t)
            found, n = match(b, gt)
            tp, npred = tp + len(found), npred + n
            nsingle += n if one else 0
        rec, prec = tp / max(1, sum(map(len, gts))), tp / max(1, npred)
        out.append((2 * rec * prec / max(1e-9, rec + prec), rec, prec, npred / len(gts),
                    nsingle / max(1, sum(single))))
    return np.array(out)


def one_box_threshold(sweep, grid=REAL_GRID):
    """The lowest threshold at which the photographs with one plate get one box or fewer on
    average: a photograph with one plate then gives about one box, and one reading."""
    ok = np.nonzero(sweep[:, 4] <= 1.0)[0]
    return float(grid[ok[0]] if len(ok) else grid[-1])


def evaluate(rows_fn, xs, gts, igs, bs=16):
    rows = [r for i in range(0, len(xs), bs) for r in rows_fn(xs[i:i + bs])]
    return score(rows, gts, igs)


def torch_rows_fn(net, size):
    def fn(x):
        with torch.no_grad():
            return decode_det_map(net(common.to_tensor(x)), size).numpy()
    return fn


def load_init(net, st):
    """Another run's weights; a stride-8 start leaves a stride-4 net's own layers fresh."""
    own = set(net.state_dict())
    missing = own - set(st["model"])
    if missing - {k for k in own if k.startswith(("l4.", "m4."))}:
        raise SystemExit(f"the start weights lack {sorted(missing)[:3]}")
    unknown = set(st["model"]) - own
    if unknown:
        raise SystemExit(f"the start weights are of another network: {sorted(unknown)[:3]}")
    net.load_state_dict(st["model"], strict=False)
    if missing:
        print(f"left fresh: {len(missing)} tensors of the stride-{net.stride} layers", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", default=os.path.join(common.OUT_DIR, "detector"))
    ap.add_argument("--steps", type=int, default=6000)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--size", type=int, default=320)
    ap.add_argument("--sizes", default="",
                    help="comma-separated input sizes to pick from per step (data drawn at the largest)")
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--minutes", type=float, default=0.0,
                    help="wall-clock budget; the schedule ends at whichever of steps or minutes comes first")
    ap.add_argument("--init", default=None, help="start from these weights with a fresh schedule")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--eval-every", type=int, default=500)
    ap.add_argument("--keep", action="store_true",
                    help="also keep the weights of every evaluation as stepN.pt, to compare later")
    ap.add_argument("--val-size", type=int, default=300)
    ap.add_argument("--ramp", type=float, default=0.4,
                    help="share of the run over which the hardest difficulty grows to 1")
    ap.add_argument("--real-frac", type=float, default=0.2,
                    help="share of scene plates taken from the real crops' training split")
    ap.add_argument("--iou-weight", type=float, default=0.0,
                    help="weight of a generalised-IoU loss on the boxes at plate centres")
    ap.add_argument("--ema", type=float, default=0.0,
                    help="decay of a moving average of the weights (e.g. 0.999); when set, the "
                         "average is what is evaluated and kept as best.pt and stepN.pt")
    ap.add_argument("--stride", type=int, default=8, choices=(8, 4),
                    help="heat-map stride; 4 finds smaller plates at small inputs, at about twice the cost")
    ap.add_argument("--photos", action="store_true",
                    help="cut half the backgrounds from the photographs of Debian's wallpaper packages")
    ap.add_argument("--car-frac", type=float, default=0.0,
                    help="share of scenes that are cars seen from the front or rear, close-ups among them "
                         "(realistic.py)")
    ap.add_argument("--car-texture", action="store_true",
                    help="with --photos: cars lit and reflecting photographs, half the car scenes tilted")
    ap.add_argument("--real-photos", type=float, default=0.0,
                    help="share of training images that are real photographs (realsets.py, training split)")
    ap.add_argument("--real-trim", type=float, default=0.0,
                    help="share of the real photographs' boxes in a batch, those with the highest box "
                         "loss, left out of the box loss (loose and shifted boxes)")
    ap.add_argument("--real-val", action="store_true",
                    help="also score each evaluation on the real validation split; the best mean F1 of "
                         "the two file sizes is kept as best-real.pt")
    ap.add_argument("--smoke", action="store_true", help="a few steps on tiny data, seconds long")
    a = ap.parse_args()
    if a.smoke:
        a.steps, a.batch, a.workers, a.eval_every, a.val_size = 3, 4, 0, 3, 8
        a.out = a.out + "-smoke"
    torch.set_num_threads(a.threads)
    common.seed_all(a.seed)
    os.makedirs(a.out, exist_ok=True)
    ckpt_path = os.path.join(a.out, "last.pt")
    net = DetectorNet(a.stride)
    opt = torch.optim.AdamW(net.parameters(), lr=a.lr, weight_decay=1e-4)
    step, best, spent = common.resume(net, opt, ckpt_path, a.init, load_init=load_init)
    ema = common.WeightAverage(net, a.ema, (common.load_ckpt(ckpt_path) or {}).get("ema")) if a.ema > 0 else None
    kept = ema.net if ema else net
    val_x, val_b, val_ig = common.synthetic_scene_set(a.val_size, 535353, a.size)
    if not a.smoke and a.real_frac > 0:
        g.REAL_PLATES[:] = [img for img, _ in common.real_crops("train")]
        g.REAL_PLATE_FRAC = a.real_frac
    real = RealPhotos("train") if a.real_photos > 0 else None
    if real is not None:
        print(f"real photographs {len(real)}", flush=True)
    real_val = [(size, run) + real_val_set(size) for size, run in REAL_VAL_SIZES] if a.real_val else []
    best_real = (common.load_ckpt(os.path.join(a.out, "best-real.pt")) or {}).get("f1", -1.0)
    if a.photos:  # after the selection scenes, which stay as drawn before
        print(f"photographs {realistic.enable(car_texture=a.car_texture)}", flush=True)
    print(f"params {sum(p.numel() for p in net.parameters())}", flush=True)
    progress = mp.Value("d", 0.0)
    sizes = [int(s) for s in a.sizes.split(",") if s.strip()] or [a.size]
    data_size = max(sizes)
    size_rng = np.random.default_rng([a.seed, step, 11])
    ds = SceneStream(a.seed, step, progress, data_size, a.ramp, a.car_frac, real, a.real_photos)
    dl = DataLoader(ds, batch_size=a.batch, num_workers=a.workers,
                    collate_fn=lambda items: collate(items, data_size, a.stride), persistent_workers=a.workers > 0)
    t0, losses = time.time(), []
    net.train()
    t_start = time.time() - spent
    saved = step

    def checkpoint():
        nonlocal best, saved, best_real
        net.eval()
        rec, prec = evaluate(torch_rows_fn(kept, a.size), val_x, val_b, val_ig)
        f1 = 2 * rec * prec / max(1e-9, rec + prec)
        msg = f"eval step {step} recall {rec:.4f} precision {prec:.4f}"
        if ema:
            r2, p2 = evaluate(torch_rows_fn(net, a.size), val_x, val_b, val_ig)
            msg += f" (weights as trained: recall {r2:.4f} precision {p2:.4f})"
        real_f1 = []
        for size, run, xs, gts in real_val:
            sw = real_sweep(kept, xs, gts, size, run)
            i = int(np.argmax(sw[:, 0]))
            t = one_box_threshold(sw)
            j = int(np.argmin(np.abs(REAL_GRID - t)))
            real_f1.append(sw[i, 0])
            msg += (f"\n  real val {size}p: best F1 {sw[i, 0]:.4f} at {REAL_GRID[i]} (recall {sw[i, 1]:.3f} "
                    f"precision {sw[i, 2]:.3f} boxes {sw[i, 3]:.2f}); one box a one-plate photograph at {t}: recall "
                    f"{sw[j, 1]:.3f} precision {sw[j, 2]:.3f}")
        net.train()
        print(msg, flush=True)
        if real_f1 and np.mean(real_f1) >= best_real:
            best_real = float(np.mean(real_f1))
            common.save_ckpt(os.path.join(a.out, "best-real.pt"), model=kept.state_dict(), step=step,
                             f1=best_real, seed=a.seed)
        common.save_ckpt(ckpt_path, model=net.state_dict(), opt=opt.state_dict(), step=step,
                         spent=time.time() - t_start, best=max(best, f1), seed=a.seed, ema=ema.state() if ema else None)
        if a.keep:
            common.save_ckpt(os.path.join(a.out, f"step{step}.pt"), model=kept.state_dict(), step=step,
                             recall=rec, precision=prec, seed=a.seed)
        if f1 >= best:
            best = f1
            common.save_ckpt(os.path.join(a.out, "best.pt"), model=kept.state_dict(), step=step,
                             recall=rec, precision=prec, seed=a.seed)
        saved = step

    for x, heat, reg, mask, ign, boxes, ignored, is_real in dl:
        frac = step / a.steps
        if a.minutes > 0:
            frac = max(frac, (time.time() - t_start) / (60 * a.minutes))
        progress.value = frac
        if frac >= 1.0:
            break
        lr = a.lr * min(1.0, (step + 1) / 200) * 0.5 * (1 + math.cos(math.pi * frac))
        for pg in opt.param_groups:
            pg["lr"] = lr
        s = int(size_rng.choice(sizes))
        if s != data_size:
            # the engines' resize averages when shrinking; antialiased bilinear is close to it
            x = F.interpolate(x, size=(s, s), mode="bilinear", align_corners=False, antialias=True)
            heat, reg, mask, ign = make_targets(boxes, s, ignored, a.stride)
        out = net(x)
        loss, lf, lr_ = det_loss(out, heat, reg, mask, ign, a.iou_weight, a.stride, is_real, a.real_trim)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 10.0)
        opt.step()
        if ema:
            ema.update(net)
        losses.append((lf, lr_))
        step += 1
        if step % 50 == 0:
            m = np.mean(losses[-50:], 0)
            print(f"step {step} focal {m[0]:.4f} box {m[1]:.4f} lr {lr:.2e} "
                  f"{(time.time() - t0) / 50:.2f}s/step", flush=True)
            t0 = time.time()
        if step % a.eval_every == 0:
            checkpoint()
    if step > saved:  # the steps since the last evaluation
        checkpoint()
    print("done", flush=True)


if __name__ == "__main__":
    main()
