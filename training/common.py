"""Shared helpers: seeds, checkpoints, the real data split, held-out sets."""
import copy
import json
import os

import numpy as np
import torch
from PIL import Image

import plategen as g

REAL_DIR = os.environ.get("VANTORIA_REAL_DATA",
                          os.path.join(os.path.dirname(__file__), "..", "..", "shared", "datasets"))
# Beside the repository, never inside it: checkpoints are intermediate files.
OUT_DIR = os.environ.get("VANTORIA_TRAIN_OUT",
                         os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                       "train-out")))


def seed_all(seed):
    np.random.seed(seed)
    torch.manual_seed(seed)


def save_ckpt(path, **state):
    tmp = path + ".tmp"
    torch.save(state, tmp)
    os.replace(tmp, path)


def load_ckpt(path):
    if os.path.exists(path):
        return torch.load(path, map_location="cpu")
    return None


def load_weights(spec):
    """PATH, or PATH:ema for the moving average kept beside a run's trained weights:
    (weights, the whole checkpoint). ValueError names what is missing."""
    path, _, part = spec.partition(":")
    st = load_ckpt(path)
    if st is None:
        raise ValueError(f"{path}: no such checkpoint")
    if part == "ema":
        if not st.get("ema"):
            raise ValueError(f"{path}: holds no averaged weights")
        return st["ema"]["model"], st
    return st["model"], st


def resume(net, opt, ckpt_path, init=None, load_init=None):
    """Continues from the run's last checkpoint, else starts from another run's weights
    (init, loaded by load_init(net, state) when given), else from scratch.
    Returns (step, best, seconds spent)."""
    st = load_ckpt(ckpt_path)
    if st:
        net.load_state_dict(st["model"])
        opt.load_state_dict(st["opt"])
        print(f"resumed at step {st['step']}", flush=True)
        return st["step"], st.get("best", -1.0), st.get("spent", 0.0)
    if init:
        st = load_ckpt(init)
        if st is None:
            raise SystemExit(f"no checkpoint at {init}")
        if load_init:
            load_init(net, st)
        else:
            net.load_state_dict(st["model"])
        print(f"initialised from {init}", flush=True)
    return 0, -1.0, 0.0


class WeightAverage:
    """Exponential moving average of a network's weights and batch-norm statistics. Late
    in a run the weights wander around a minimum; their average usually sits nearer it."""

    def __init__(self, net, decay, state=None):
        self.decay, self.updates = decay, 0
        self.net = copy.deepcopy(net).eval()
        if state is not None:
            self.net.load_state_dict(state["model"])
            self.updates = state["updates"]
        for p in self.net.parameters():
            p.requires_grad_(False)

    @torch.no_grad()
    def update(self, net):
        self.updates += 1
        # a short memory at first, so the average leaves the starting weights quickly
        d = min(self.decay, (1 + self.updates) / (10 + self.updates))
        for avg, cur in zip(self.net.state_dict().values(), net.state_dict().values()):
            if avg.dtype.is_floating_point:
                avg.mul_(d).add_(cur.detach(), alpha=1 - d)
            else:
                avg.copy_(cur)

    def state(self):
        return {"model": self.net.state_dict(), "updates": self.updates}


def average_states(states):
    """The plain mean of several state dicts of one network (weights and batch-norm
    statistics); integer buffers such as batch counts are taken from the first."""
    keys = list(states[0])
    for st in states[1:]:
        if list(st) != keys or any(st[k].shape != states[0][k].shape for k in keys):
            raise ValueError("checkpoints of different networks cannot be averaged")
    out = {}
    for k, v in states[0].items():
        if v.is_floating_point():
            out[k] = (sum(st[k].double() for st in states) / len(states)).to(v.dtype)
        else:
            out[k] = v.clone()
    return out


def real_crops(split, real_dir=REAL_DIR):
    """The cn-plate-crops set split by index: every fifth image is validation,
    never trained on. Returns a list of (RGB uint8 array, text)."""
    d = os.path.join(real_dir, "cn-plate-crops")
    path = os.path.join(d, "labels.jsonl")
    if not os.path.exists(path):
        return []
    out = []
    with open(path, encoding="utf-8") as f:
        rows = [json.loads(line) for line in f if line.strip()]
    for i, r in enumerate(rows):
        is_val = i % 5 == 0
        if (split == "val") != is_val:
            continue
        if not r.get("texts"):
            continue
        img = np.asarray(Image.open(os.path.join(d, r["file"])).convert("RGB"))
        out.append((img, g.clean(r["texts"][0])))
    return out


def synthetic_reader_set(n, seed, w, h):
    """Held-out synthetic crops, difficulty spread evenly from easy to hard."""
    rng = np.random.default_rng(seed)
    xs, ys = [], []
    for i in range(n):
        img, label = g.reader_sample(rng, i / max(1, n - 1), w, h)
        xs.append(img)
        ys.append(label)
    return np.stack(xs), ys


def fractions(boxes, w, h):
    return [[b[0] / w, b[1] / h, b[2] / w, b[3] / h] for b in boxes]


def synthetic_scene_set(n, seed, size):
    """Held-out scenes: (images at size x size, plate boxes, ignored boxes) as fractions."""
    rng = np.random.default_rng(seed)
    xs, bs, igs = [], [], []
    for i in range(n):
        img, boxes, ignored = g.scene_sample(rng, i / max(1, n - 1))
        H, W = img.shape[:2]
        xs.append(g.pil_resize(img, (size, size)))
        bs.append(fractions(boxes, W, H))
        igs.append(fractions(ignored, W, H))
    return np.stack(xs), bs, igs


def to_tensor(batch_uint8):
    return torch.from_numpy(np.array(batch_uint8, dtype=np.uint8)).permute(0, 3, 1, 2).float() / 255.0
