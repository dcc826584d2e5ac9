"""Train the plate reader (CNN + dilated 1-D convolutions, CTC) on synthetic crops plus real crops.

Resumable: the checkpoint in --out is picked up automatically.
"""
import argparse
import multiprocessing as mp
import math
import os
import time

import numpy as np
import torch
import torch.nn.functional as F
from torch.utils.data import DataLoader, IterableDataset

import common
import plategen as g
import realistic
from models import ReaderNet, classes_to_text, fit_into, greedy_collapse, reader_for_arch, text_to_classes
from pretrained_reader import PretrainedReader


def pseudo_crops(path, split, root=None):
    """(RGB crop, text) of the real photographs' boxes that pseudo_labels.py labelled, of one
    split: each cut as the engines cut a detection."""
    import json

    from PIL import Image

    import realsets
    from evaluate_real import crop
    root = root or common.REAL_DIR
    out, images = [], {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            r = json.loads(line)
            if r["split"] != split or r["set"] not in realsets.SETS:
                continue
            key = (r["set"], r["file"])
            if key not in images:
                images[key] = np.asarray(Image.open(os.path.join(root, r["set"], r["file"])).convert("RGB"))
            c = crop(images[key], r["box"])
            if c is not None:
                out.append((c, r["text"]))
    return out


class CropStream(IterableDataset):
    def __init__(self, seed, start_step, progress, real, real_frac, ramp, size, hard_power=1.0,
                 realistic_frac=0.0, negative_frac=0.0, pseudo=None, pseudo_frac=0.0):
        self.seed, self.start, self.progress, self.ramp = seed, start_step, progress, ramp
        self.hard_power = hard_power
        self.realistic_frac, self.negative_frac = realistic_frac, negative_frac
        self.h, self.w = size
        self.real, self.real_frac = real, real_frac
        self.pseudo, self.pseudo_frac = pseudo, pseudo_frac if pseudo else 0.0

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        wid, nw = (info.id, info.num_workers) if info else (0, 1)
        rng = np.random.default_rng([self.seed, self.start, wid])
        while True:
            # curriculum: the hardest difficulty reachable grows to 1 over a share of the run
            dmax = min(1.0, 0.35 + self.progress.value / self.ramp)
            # a power above 1 draws hard crops more often; 1 is uniform over 0..dmax
            diff = dmax * rng.random() ** (1.0 / self.hard_power)
            u = rng.random()
            real_frac = self.real_frac if self.real else 0.0
            if u < real_frac:
                img, label = self.real[rng.integers(len(self.real))]
                img = real_aug(rng, img, dmax, self.w, self.h)
            elif u < real_frac + self.pseudo_frac:
                img, label = self.pseudo[rng.integers(len(self.pseudo))]
                img = real_aug(rng, img, dmax, self.w, self.h)
            elif u < real_frac + self.pseudo_frac + self.negative_frac:
                img, label = realistic.non_plate_sample(rng, diff, self.w, self.h)
            elif rng.random() < self.realistic_frac:
                img, label = realistic.reader_sample(rng, diff, self.w, self.h)
            else:
                img, label = g.reader_sample(rng, diff, self.w, self.h)
            yield img, label


def real_aug(rng, img, diff, out_w, out_h):
    h, w = img.shape[:2]
    # re-crop a little tighter or looser, then the usual photometric changes
    dx0, dx1 = rng.integers(0, max(1, w // 12), 2)
    dy0, dy1 = rng.integers(0, max(1, h // 6), 2)
    img = img[dy0:h - dy1, dx0:w - dx1]
    img = g.photometric(rng, np.ascontiguousarray(img), diff * 0.5)
    return g.pil_resize(img, (out_w, out_h))


def collate(items):
    imgs = np.stack([i[0] for i in items])
    labels = [text_to_classes(i[1]) for i in items]
    return common.to_tensor(imgs), labels


def read_ok(net, xs, ys, bs=128):
    """Per crop, whether the net in its current mode reads the label exactly."""
    ok = []
    with torch.no_grad():
        for i in range(0, len(xs), bs):
            out = net(common.to_tensor(xs[i:i + bs]))
            ok += [classes_to_text(p) == y for p, y in zip(greedy_collapse(out), ys[i:i + bs])]
    return np.array(ok, dtype=bool)


def evaluate(net, xs, ys):
    net.eval()
    ok = read_ok(net, xs, ys)
    net.train()
    return float(ok.mean()) if len(ok) else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", default=os.path.join(common.OUT_DIR, "reader"))
    ap.add_argument("--steps", type=int, default=12000)
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--minutes", type=float, default=0.0,
                    help="wall-clock budget; the schedule ends at whichever of steps or minutes comes first")
    ap.add_argument("--init", default=None, help="start from these weights with a fresh schedule")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--width", type=float, default=1.0, help="channel multiplier of the CNN")
    ap.add_argument("--d", type=int, default=128, help="channels of the sequence head")
    ap.add_argument("--input-size", default="32x128",
                    help="height x width of the reader's input (a run keeps its checkpoint's)")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--real-frac", type=float, default=0.08)
    ap.add_argument("--ramp", type=float, default=0.4,
                    help="share of the run over which the hardest difficulty grows to 1")
    ap.add_argument("--hard-power", type=float, default=1.0,
                    help="difficulty drawn as dmax * u^(1/p): p = 2 gives a density rising linearly with difficulty")
    ap.add_argument("--photos", action="store_true",
                    help="cut half the backgrounds from the photographs of Debian's wallpaper packages")
    ap.add_argument("--realistic", type=float, default=0.0,
                    help="share of drawn crops whose plates may carry emblems, screws, frames and dirt, "
                         "or be Indian-style (realistic.py)")
    ap.add_argument("--negatives", type=float, default=0.0,
                    help="share of crops that hold no plate, labelled with the empty text")
    ap.add_argument("--eval-every", type=int, default=500)
    ap.add_argument("--val-size", type=int, default=1000)
    ap.add_argument("--keep", action="store_true",
                    help="also keep the weights of every evaluation as stepN.pt, to choose among later")
    ap.add_argument("--ema", type=float, default=0.0,
                    help="decay of a moving average of the weights (e.g. 0.999); when set, the "
                         "average is what is evaluated and kept as best.pt")
    ap.add_argument("--pretrained", default=None,
                    help="a text recogniser's ONNX file whose backbone the reader starts from (pretrained_reader.py)")
    ap.add_argument("--backbone-lr-scale", type=float, default=1.0,
                    help="with --pretrained, the backbone's learning rate as a share of --lr"
                         " (its classifier takes --lr)")
    ap.add_argument("--pseudo", default=None,
                    help="pseudo_labels.py's file: the real photographs' plates read alike by two teachers")
    ap.add_argument("--pseudo-frac", type=float, default=0.0,
                    help="share of crops taken from the pseudo-labelled plates' training split")
    ap.add_argument("--smoke", action="store_true", help="a few steps on tiny data, seconds long")
    a = ap.parse_args()
    if a.smoke:
        a.steps, a.batch, a.workers, a.eval_every, a.val_size = 3, 8, 0, 3, 16
        a.out = a.out + "-smoke"
    torch.set_num_threads(a.threads)
    common.seed_all(a.seed)
    os.makedirs(a.out, exist_ok=True)
    ckpt_path = os.path.join(a.out, "last.pt")

    last = common.load_ckpt(ckpt_path)
    size = tuple(int(v) for v in a.input_size.lower().split("x"))
    if last and "arch" in last:
        net = reader_for_arch(last["arch"])
    elif a.pretrained:
        net = PretrainedReader(a.pretrained, size)
    else:
        net = ReaderNet(a.width, a.d, size)
    H, W = net.input_size
    groups = [{"params": list(net.parameters()), "scale": 1.0}]
    if isinstance(net, PretrainedReader) and a.backbone_lr_scale != 1.0:
        groups = [{"params": list(net.body.parameters()), "scale": a.backbone_lr_scale},
                  {"params": list(net.fc.parameters()), "scale": 1.0}]
    opt = torch.optim.AdamW(groups, lr=a.lr, weight_decay=1e-4)
    # a narrower network's weights grow into this one without changing what it computes; a
    # wider one's best channels are kept
    step, best, spent = common.resume(net, opt, ckpt_path, a.init,
                                      load_init=lambda n, st: fit_into(n, st["model"]))
    ema = common.WeightAverage(net, a.ema, (last or {}).get("ema")) if a.ema > 0 else None
    kept = ema.net if ema else net
    real_train = [] if a.smoke else common.real_crops("train")
    real_val = [] if a.smoke else common.real_crops("val")
    val_x, val_y = common.synthetic_reader_set(a.val_size, 424242, W, H)
    if real_val:
        rv_x = np.stack([g.pil_resize(i, (W, H)) for i, _ in real_val])
        rv_y = [t for _, t in real_val]
    pseudo_train = pseudo_crops(a.pseudo, "train") if a.pseudo else []
    pseudo_val = pseudo_crops(a.pseudo, "val") if a.pseudo else []
    if pseudo_val:
        pv_x = np.stack([g.pil_resize(i, (W, H)) for i, _ in pseudo_val])
        pv_y = [t for _, t in pseudo_val]
    if a.photos:  # after the selection sets, which stay as drawn before
        print(f"photographs {realistic.enable()}", flush=True)
    print(f"params {sum(p.numel() for p in net.parameters())}, real train {len(real_train)}, "
          f"real val {len(real_val)}, pseudo-labelled train {len(pseudo_train)}, val {len(pseudo_val)}", flush=True)

    progress = mp.Value("d", 0.0)
    ds = CropStream(a.seed, step, progress, real_train, a.real_frac, a.ramp, (H, W), a.hard_power,
                    a.realistic, a.negatives, pseudo_train, a.pseudo_frac)
    dl = DataLoader(ds, batch_size=a.batch, num_workers=a.workers, collate_fn=collate,
                    persistent_workers=a.workers > 0)
    t0, losses = time.time(), []
    net.train()
    t_start = time.time() - spent
    saved = step

    def checkpoint():
        nonlocal best, saved
        acc = evaluate(kept, val_x, val_y)
        msg = f"eval step {step} synthetic exact {acc:.4f}"
        if real_val:
            racc = evaluate(kept, rv_x, rv_y)
            msg += f" real-cn exact {racc:.4f}"
        if pseudo_val:
            msg += f" pseudo-labelled photographs exact {evaluate(kept, pv_x, pv_y):.4f}"
        if ema:
            msg += f" (weights as trained: synthetic exact {evaluate(net, val_x, val_y):.4f})"
        print(msg, flush=True)
        common.save_ckpt(ckpt_path, model=net.state_dict(), arch=net.arch, opt=opt.state_dict(), step=step,
                         spent=time.time() - t_start, best=max(best, acc), seed=a.seed,
                         ema=ema.state() if ema else None)
        if a.keep:
            common.save_ckpt(os.path.join(a.out, f"step{step}.pt"), model=kept.state_dict(), arch=net.arch,
                             step=step, acc=acc, seed=a.seed)
        if acc >= best:
            best = acc
            common.save_ckpt(os.path.join(a.out, "best.pt"), model=kept.state_dict(), arch=net.arch,
                             step=step, acc=acc, seed=a.seed)
        saved = step

    for x, labels in dl:
        frac = step / a.steps
        if a.minutes > 0:
            frac = max(frac, (time.time() - t_start) / (60 * a.minutes))
        progress.value = frac
        if frac >= 1.0:
            break
        lr = a.lr * min(1.0, (step + 1) / 200) * 0.5 * (1 + math.cos(math.pi * frac))
        for pg in opt.param_groups:
            pg["lr"] = lr * pg.get("scale", 1.0)
        logits = net(x)                                   # N,T,K
        logp = F.log_softmax(logits, -1).permute(1, 0, 2)  # T,N,K
        targets = torch.tensor([c for lab in labels for c in lab], dtype=torch.long)
        tl = torch.tensor([len(lab) for lab in labels], dtype=torch.long)
        il = torch.full((x.shape[0],), logp.shape[0], dtype=torch.long)
        loss = F.ctc_loss(logp, targets, il, tl, blank=0, zero_infinity=True)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        opt.step()
        if ema:
            ema.update(net)
        losses.append(loss.item())
        step += 1
        if step % 50 == 0:
            print(f"step {step} loss {np.mean(losses[-50:]):.4f} lr {lr:.2e} "
                  f"{(time.time() - t0) / 50:.2f}s/step", flush=True)
            t0 = time.time()
        if step % a.eval_every == 0:
            checkpoint()
    if step > saved:  # the steps since the last evaluation
        checkpoint()
    print("done", flush=True)


if __name__ == "__main__":
    main()
