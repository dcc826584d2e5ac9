"""Rebuilds a detector training checkpoint from a shipped detector file, for when the
checkpoints of the run that made it are gone (they are not committed). The batch norms that
export folded away are rebuilt (see folding.py); the score shift that export calibrated is
left out, as export calibrates again. Train on with --init."""
import argparse
import copy
import os

import numpy as np
import onnx
import torch
import torch.nn as nn
import torch.nn.functional as F
from onnx import numpy_helper

import common
import ort
import plategen as g
from folding import folded_convs, load_folded, refit_batch_norms, tensor
from models import DET_STRIDES, DetectorNet, decode_det_map, run_detector


def convs_in_call_order(net, size):
    """The network's convolutions in the order a forward pass runs them: the graph's order."""
    order = []
    hooks = [m.register_forward_hook(lambda m, _i, _o: order.append(m))
             for m in net.modules() if isinstance(m, nn.Conv2d)]
    with torch.no_grad():
        net.eval()(torch.zeros(1, 3, size, size))
    for h in hooks:
        h.remove()
    return order


def run_size(model):
    """The size the network runs at when the graph first enlarges its input (a Resize of the
    input), else None."""
    inp = model.graph.input[0].name
    resize = [n for n in model.graph.node if n.op_type == "Resize" and n.input[0] == inp]
    if not resize:
        return None
    consts = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    consts.update({n.output[0]: numpy_helper.to_array(n.attribute[0].t) for n in model.graph.node
                   if n.op_type == "Constant" and n.attribute and n.attribute[0].name == "value"})
    producer = {o: n for n in model.graph.node for o in n.output}
    sizes = resize[0].input[3] if len(resize[0].input) > 3 else ""
    if sizes in producer and producer[sizes].op_type == "Concat":
        sizes = producer[sizes].input[-1]  # the batch and channel dims, then the constant H, W
    if sizes not in consts:
        raise SystemExit("the input is resized to a size this script cannot read")
    return int(consts[sizes].reshape(-1)[-1])


def tied_cells(heat_map):
    """N, G*G: cells whose heat is within float noise of a neighbour's, where which of them
    peaks depends on rounding (an untrained network's flat map is full of them)."""
    heat = torch.sigmoid(heat_map[:, 0:1])
    cells = F.unfold(heat, 3, padding=1)                   # N, 9, G*G
    cells[:, 4] = -1.0                                     # the cell itself
    return ((cells.amax(1) - heat.flatten(1)).abs() < 1e-5).numpy()


def batch_norm_after(net):
    """conv -> the batch norm that follows it in a conv, batch norm, ReLU block."""
    return {m[0]: m[1] for m in net.modules()
            if isinstance(m, nn.Sequential) and len(m) == 3 and isinstance(m[1], nn.BatchNorm2d)}


def calibration_batches(n_batches, batch, sizes, seed):
    rng = np.random.default_rng(seed)
    for k in range(n_batches):
        size = sizes[k % len(sizes)]
        imgs = [g.pil_resize(g.scene_sample(rng, rng.uniform(0, 1))[0], (size, size))
                for _ in range(batch)]
        yield common.to_tensor(np.stack(imgs))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--model", default=os.path.join(here, "..", "models", "vantoria_anpr_d_v17_640p_fp32.dat"))
    ap.add_argument("--out", required=True, help="checkpoint to write")
    ap.add_argument("--batches", type=int, default=24)
    ap.add_argument("--batch", type=int, default=12)
    ap.add_argument("--seed", type=int, default=5151)
    a = ap.parse_args()
    torch.set_grad_enabled(False)

    model = onnx.load(a.model)
    dims = model.graph.input[0].type.tensor_type.shape.dim
    size = dims[2].dim_value
    if size <= 0 or size % 32:
        raise SystemExit(f"input size {size}: not a detector file of this shape")
    run = run_size(model) or size
    convs = folded_convs(model)
    for stride in DET_STRIDES:
        net = DetectorNet(stride)
        order = convs_in_call_order(net, run)
        if len(convs) == len(order) and all(tuple(m.weight.shape) == w.shape for m, (w, _) in zip(order, convs)):
            break
    else:
        raise SystemExit(f"the file's {len(convs)} convolutions do not match the network at any stride")
    bns = batch_norm_after(net)
    pairs = [(m, bns[m]) for m in order if m in bns]
    load_folded(pairs, [c for m, c in zip(order, convs) if m in bns])
    for m, (w, b) in zip(order, convs):
        if m not in bns:
            m.weight.copy_(tensor(w))
            m.bias.copy_(tensor(b))
    net.eval()
    x_check = next(calibration_batches(1, a.batch, [size], a.seed + 1))
    before = run_detector(net, x_check, run)[0]
    refit_batch_norms(net, pairs, calibration_batches(a.batches, a.batch, [320, run], a.seed))
    after = run_detector(net, x_check, run)[0]
    # a copy: a forward pass in training mode moves the running statistics
    train_mode = run_detector(copy.deepcopy(net).train(), x_check, run)[0]
    diff = (after - before).abs().max().item()
    heat = torch.sigmoid(before[:, 0])
    train_heat = torch.sigmoid(train_mode[:, 0])
    enlarged = f" (run at {run})" if run != size else ""
    print(f"detector {size}{enlarged}, stride {stride}: evaluation max difference {diff:.2e}; training-mode batch "
          f"statistics move the heat map by at most {(train_heat - heat).abs().max().item():.3f}")
    if diff > 1e-4 * max(1.0, before.abs().max().item()):
        raise SystemExit("the rebuilt network does not compute what the file does")
    if ort.available():  # the weights were mapped right: the file itself finds the same boxes
        sess = ort.Runtime(2).session(model.SerializeToString(), model.graph.input[0].name,
                                      model.graph.output[0].name)
        got = np.concatenate([sess.run(x[None].numpy()) for x in x_check])  # batch 1 files
        heat_map, at = run_detector(net, x_check, run)
        want = decode_det_map(heat_map, at).numpy()
        tied = tied_cells(heat_map)
        box_diff = float(np.abs(got[..., :4] - want[..., :4]).max())
        if any(n.op_type == "TopK" for n in model.graph.node):
            # the file also drops peaks inside a higher one's box, and which of near-equal
            # faint peaks it compares is arbitrary: its peaks must be peaks here, at scores
            # one logit shift apart
            kept = (got[..., 4] > 1e-4) & (got[..., 4] < 0.999) & (want[..., 4] > 0)
            same_peaks = float(1 - ((got[..., 4] > 0) & (want[..., 4] <= 0) & ~tied).mean())
            shift = np.log(got[..., 4][kept] / (1 - got[..., 4][kept])) - \
                np.log(want[..., 4][kept] / (1 - want[..., 4][kept]))
            spread = float(np.ptp(shift)) if shift.size else 0.0
            print(f"score logit shift between the file and the rebuilt network: spread {spread:.2e}")
            if spread > 0.05:
                raise SystemExit("the rebuilt network's scores differ from the file's")
        else:
            # export moved the score by a constant logit: the same cells must peak
            same_peaks = float(1 - (((got[..., 4] > 0) != (want[..., 4] > 0)) & ~tied).mean())
        print(f"the file and the rebuilt network: box difference {box_diff:.2e}, "
              f"same peak cells {100 * same_peaks:.2f} %")
        if box_diff > 1e-3 or same_peaks < 0.999:
            raise SystemExit("the rebuilt network does not find what the file does")
    common.save_ckpt(a.out, model=net.state_dict(), step=0, recovered_from=os.path.basename(a.model))
    print(f"wrote {a.out}; train on with --init {a.out}")


if __name__ == "__main__":
    main()
