"""The reader and detector networks and their export wrappers."""
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from vocab import CHARS, NUM_CLASSES

SPECIALS = ["<blank>", "<s>", "<unk>", "</s>"]  # 0-2 add nothing, 3 ends a reading
VOCAB = SPECIALS + CHARS
READER_H, READER_W = 32, 128
READER_T = 20  # output positions after the collapse
STOP = 3


def text_to_classes(text):
    return [CHARS.index(c) + 1 for c in text]


def classes_to_text(classes):
    return "".join(CHARS[c - 1] for c in classes)


def cbr(cin, cout, k=3, s=1):
    return nn.Sequential(nn.Conv2d(cin, cout, k, s, k // 2, bias=False), nn.BatchNorm2d(cout),
                         nn.ReLU(inplace=True))


def cbr1(cin, cout, k=3, d=1):
    return nn.Sequential(nn.Conv1d(cin, cout, k, 1, d * (k // 2), dilation=d, bias=False),
                         nn.BatchNorm1d(cout), nn.ReLU(inplace=True))


class ReaderNet(nn.Module):
    """CNN to a 2 x W/4 feature map, read as top row then bottom row by dilated
    1-D convolutions with a global context vector (one-row or two-row plate)."""

    def __init__(self, width=1.0, d=128, input_size=(READER_H, READER_W)):
        super().__init__()
        h, w = input_size
        if h % 16 or w % 4:
            raise ValueError(f"reader input {h}x{w}: the height must be a multiple of 16, the width of 4")
        self.input_size = (h, w)
        self.arch = {"width": width, "d": d, "input_size": [h, w]}
        c = [int(v * width) for v in (32, 48, 64, 96, 128)]
        # the same weights at any input size: only the last pooling differs, so a taller
        # input still ends in two rows (h = 32 as the comments show)
        self.cnn = nn.Sequential(
            cbr(3, c[0], 3, 2),                                  # 16 x 64
            cbr(c[0], c[1]), nn.MaxPool2d(2),                    # 8 x 32
            cbr(c[1], c[2]), cbr(c[2], c[2]), nn.MaxPool2d((2, 1)),  # 4 x 32
            cbr(c[2], c[3]), cbr(c[3], c[3]), nn.MaxPool2d((h // 16, 1)),  # 2 x 32
            cbr(c[3], c[4]),
        )
        self.inp = cbr1(c[4], d)
        self.ctx = nn.Linear(d, d)
        self.blocks = nn.ModuleList([cbr1(d, d, 3, dl) for dl in (1, 2, 4, 8, 1)])
        self.fc = nn.Conv1d(d, NUM_CLASSES, 1)

    def forward(self, x):  # x: N,3,H,W in 0..1
        f = self.cnn(x - 0.5)                     # N,C,2,W/4
        f = torch.cat([f[:, :, 0, :], f[:, :, 1, :]], 2)  # N,C,W/2
        f = self.inp(f)
        f = f + self.ctx(f.mean(2)).unsqueeze(2)
        for b in self.blocks:
            f = f + b(f)
        return self.fc(f).permute(0, 2, 1)        # N,64,K logits


def grow_into(net, small_state):
    """Loads a narrower network's weights into a wider one so that it computes the same
    function: old channels keep their weights, and every weight from a new channel into an
    old one is zero. New channels start from their own initialisation and learn from there."""
    own = net.state_dict()
    for name, big in own.items():
        small = small_state[name]
        if small.dim() != big.dim() or any(a > b for a, b in zip(small.shape, big.shape)):
            raise ValueError(f"{name}: weights of shape {tuple(small.shape)} do not grow into {tuple(big.shape)}")
        if small.shape == big.shape:
            big.copy_(small)
            continue
        if big.dim() == 1:  # batch-norm parameters and statistics, biases
            big[:small.shape[0]] = small
            continue
        o, i = small.shape[:2]
        big[:o, i:] = 0
        big[:o, :i] = small
    net.load_state_dict(own)


def shrink_into(net, big_state):
    """Loads a wider reader's weights into a narrower one: each layer keeps the channels
    whose batch-norm scale is largest (the sequence head's channels, shared by its residual
    path, ranked by their scales summed over its layers). Not the same function, but a far
    better start than random weights."""
    own = net.state_dict()
    convs = [f"cnn.{i}.0" for i, m in enumerate(net.cnn) if isinstance(m, nn.Sequential)]
    keep, prev = {}, torch.arange(3)
    for name in convs:
        k = own[f"{name}.weight"].shape[0]
        gamma = big_state[name[:-1] + "1.weight"].abs()
        keep[name] = (torch.sort(torch.topk(gamma, k).indices).values, prev)
        prev = keep[name][0]
    d = own["inp.0.weight"].shape[0]
    head = ["inp"] + [f"blocks.{i}" for i in range(len(net.blocks))]
    rank = sum(big_state[f"{h}.1.weight"].abs() / big_state[f"{h}.1.weight"].abs().mean() for h in head)
    dk = torch.sort(torch.topk(rank, d).indices).values
    keep["inp.0"] = (dk, prev)
    for h in head[1:]:
        keep[f"{h}.0"] = (dk, dk)
    for name, t in own.items():
        src = big_state[name]
        layer = name.rsplit(".", 1)[0]
        if layer in keep:                       # convolution: (out, in, ...)
            out_i, in_i = keep[layer]
            t.copy_(src[out_i][:, in_i])
        elif layer[:-1] + "0" in keep and layer.endswith(".1"):  # its batch norm
            t.copy_(src if src.dim() == 0 else src[keep[layer[:-1] + "0"][0]])
        elif name == "ctx.weight":
            t.copy_(src[dk][:, dk])
        elif name == "ctx.bias":
            t.copy_(src[dk])
        elif name == "fc.weight":
            t.copy_(src[:, dk])
        else:
            t.copy_(src)
    net.load_state_dict(own)


def fit_into(net, state):
    """grow_into when the weights are narrower than net or as wide, else shrink_into."""
    if all(state[k].shape == v.shape or all(a <= b for a, b in zip(state[k].shape, v.shape))
           for k, v in net.state_dict().items()):
        grow_into(net, state)
    else:
        shrink_into(net, state)


def reader_for_arch(arch):
    """An untrained reader of the shape a checkpoint records."""
    if "pretrained" in arch:
        from pretrained_reader import PretrainedReader
        return PretrainedReader(**arch)
    return ReaderNet(**arch)


def reader_from_state(state):
    """The reader a checkpoint was trained as (older checkpoints hold the first shape)."""
    net = reader_for_arch(state.get("arch", {}))
    net.load_state_dict(state["model"])
    return net


def greedy_collapse(logits):
    """CTC best path for evaluation in PyTorch; list of class lists."""
    a = logits.argmax(-1).cpu().numpy()
    out = []
    for row in a:
        res, prev = [], 0
        for v in row:
            if v != 0 and v != prev:
                res.append(int(v))
            prev = v
        out.append(res)
    return out


class ReaderExport(nn.Module):
    """Puts the CTC collapse inside the graph: one output position per character,
    then the stop index, so a plain position-by-position decoder reads the text."""

    def __init__(self, net, t_out=READER_T):
        super().__init__()
        self.net = net
        self.t_out = t_out

    def forward(self, x):
        logits = self.net(x)                                  # N,T0,K
        a = logits.argmax(-1)                                 # N,T0
        prev = torch.cat([torch.zeros_like(a[:, :1]), a[:, :-1]], 1)
        keep = ((a != 0) & (a != prev)).float()               # N,T0
        pos = torch.cumsum(keep, 1) - 1.0
        slots = torch.arange(self.t_out, dtype=torch.float32).view(1, 1, -1)
        m = (pos.unsqueeze(-1) == slots).float() * keep.unsqueeze(-1)  # N,T0,T
        rows = torch.matmul(m.transpose(1, 2), logits)         # N,T,K
        count = keep.sum(1, keepdim=True)                      # N,1
        valid = (slots.view(1, -1) < count).float().unsqueeze(-1)  # N,T,1
        neg = torch.full_like(rows[..., :1], -30.0)
        scores = torch.cat([rows[..., :1], neg, neg, neg, rows[..., 1:]], -1)  # N,T,C
        stop = torch.full((len(VOCAB),), -30.0)
        stop[STOP] = 30.0
        return valid * scores + (1.0 - valid) * stop.view(1, 1, -1)


# ---------------------------------------------------------------- detector

DET_STRIDES = (8, 4)


class DetectorNet(nn.Module):
    """Anchor-free centre detector with a small top-down path, its heat map at stride 8, or
    at stride 4 for small inputs, where a plate may span less than one stride-8 cell."""

    def __init__(self, stride=8):
        super().__init__()
        if stride not in DET_STRIDES:
            raise ValueError(f"detector stride {stride}: not one of {DET_STRIDES}")
        self.stride = stride
        self.s2 = nn.Sequential(cbr(3, 16, 3, 2), cbr(16, 16, 3, 2))                   # /4
        self.s8 = nn.Sequential(cbr(16, 32, 3, 2), cbr(32, 32))                         # /8
        self.s16 = nn.Sequential(cbr(32, 64, 3, 2), cbr(64, 64))                        # /16
        self.s32 = nn.Sequential(cbr(64, 96, 3, 2), cbr(96, 96), cbr(96, 96))           # /32
        self.l16 = nn.Conv2d(64, 48, 1)
        self.l8 = nn.Conv2d(32, 48, 1)
        self.t32 = nn.Conv2d(96, 48, 1)
        self.m16 = cbr(48, 48)
        self.m8 = cbr(48, 48)
        if stride == 4:
            self.l4 = nn.Conv2d(16, 48, 1)
            self.m4 = cbr(48, 48)
            # starts as the upsampled stride-8 features, so stride-8 weights are a fair start
            nn.init.zeros_(self.l4.weight)
            nn.init.zeros_(self.l4.bias)
        self.head = nn.Sequential(cbr(48, 48), nn.Conv2d(48, 5, 1))
        nn.init.constant_(self.head[1].bias, 0.0)
        with torch.no_grad():
            self.head[1].bias[0] = -4.0

    @classmethod
    def from_state(cls, state):
        """The network a state dict was saved from (the stride-4 layers tell the stride)."""
        net = cls(stride=4 if "l4.weight" in state else 8)
        net.load_state_dict(state)
        return net

    def forward(self, x):  # x: N,3,S,S in 0..1; returns N,5,S/stride,S/stride
        x = x - 0.5
        f4 = self.s2(x)
        f8 = self.s8(f4)
        f16 = self.s16(f8)
        f32 = self.s32(f16)
        p16 = self.m16(self.l16(f16) + F.interpolate(self.t32(f32), scale_factor=2, mode="nearest"))
        p = self.m8(self.l8(f8) + F.interpolate(p16, scale_factor=2, mode="nearest"))
        if self.stride == 4:
            p = self.m4(self.l4(f4) + F.interpolate(p, scale_factor=2, mode="nearest"))
        return self.head(p)


INSIDE_TOP_K = 100     # peaks compared by suppress_inside
INSIDE_AREA_RATIO = 2.0


def suppress_inside(rows, k=INSIDE_TOP_K, ratio=INSIDE_AREA_RATIO):
    """Zero the score of a peak whose centre lies inside the box of a higher-scoring peak of
    about its size (areas within ratio), among the k best. A plate wider than the network
    sees at once can peak twice, with boxes that overlap too little for the engine's
    suppression; a much larger or smaller box is left alone, so a large false box cannot
    hide a small plate."""
    k = min(k, rows.shape[1])
    score, idx = torch.topk(rows[..., 4], k, dim=1)       # highest first
    top = torch.gather(rows, 1, idx.unsqueeze(-1).expand(-1, -1, 5))
    cx, cy, w, h = top[..., 0], top[..., 1], top[..., 2], top[..., 3]
    # [n, suppressor, candidate]
    inside = (((cx[:, None, :] - cx[:, :, None]).abs() <= w[:, :, None] / 2) &
              ((cy[:, None, :] - cy[:, :, None]).abs() <= h[:, :, None] / 2))
    area = w * h
    q = area[:, None, :] / area[:, :, None].clamp_min(1e-12)
    similar = (q >= 1.0 / ratio) & (q <= ratio)
    higher = torch.from_numpy(np.triu(np.ones((k, k), dtype=bool), 1))[None] & (score[:, :, None] > 0)
    hit = (inside & similar & higher).float().amax(1)    # n, k
    gone = torch.zeros_like(rows[..., 4]).scatter(1, idx, hit)
    return torch.cat([rows[..., :4], (rows[..., 4] * (1 - gone)).unsqueeze(-1)], -1)


def decode_det_map(out, size, shift=0.0, inside=False):
    """Map N,5,G,G to rows N,G*G,5 of (cx, cy, w, h, score) as input fractions;
    only local maxima of the heat map keep their score (with inside, see suppress_inside).
    shift moves the score's logit, so that the engines' default score threshold sits at the
    chosen operating point."""
    n, _, gh, gw = out.shape
    stride = size // gw
    heat = torch.sigmoid(out[:, 0:1] + shift)
    peak = (F.max_pool2d(heat, 3, 1, 1) == heat).float()
    score = heat * peak
    gy = torch.arange(gh, dtype=torch.float32).view(1, 1, gh, 1)
    gx = torch.arange(gw, dtype=torch.float32).view(1, 1, 1, gw)
    cx = (gx + torch.sigmoid(out[:, 1:2])) * stride / size
    cy = (gy + torch.sigmoid(out[:, 2:3])) * stride / size
    w = torch.exp(out[:, 3:4].clamp(-6, 6)) * 32.0 / size
    h = torch.exp(out[:, 4:5].clamp(-6, 6)) * 32.0 / size
    rows = torch.cat([cx, cy, w, h, score], 1)            # N,5,G,G
    rows = rows.flatten(2).transpose(1, 2)                # N,G*G,5
    return suppress_inside(rows) if inside else rows


def run_detector(net, x, run_size=None):
    """The heat map of a batch, with the input first enlarged to run_size (bilinear) when
    given: plates a few pixels wide at a small input are found far more often by weights
    that see them larger. Returns the map and the size its cells are measured against."""
    if run_size and run_size != x.shape[-1]:
        x = F.interpolate(x, size=(run_size, run_size), mode="bilinear", align_corners=False)
    return net(x), x.shape[-1]


class DetectorExport(nn.Module):
    def __init__(self, net, shift=0.0, inside=False, run_size=None):
        super().__init__()
        self.net = net
        self.shift = float(shift)
        self.inside = inside
        self.run_size = run_size

    def forward(self, x):
        out, size = run_detector(self.net, x, self.run_size)
        return decode_det_map(out, size, self.shift, self.inside)
