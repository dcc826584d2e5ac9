"""Rebuilds a reader training checkpoint from a shipped reader file, for when the
checkpoints of the run that made it are gone (they are not committed). The batch norms that
export folded away are rebuilt (see folding.py). Train on with --init and the printed
--width, --d and --input-size."""
import argparse
import copy
import json
import os

import numpy as np
import onnx
import torch
import torch.nn as nn
from onnx import numpy_helper

import common
from folding import folded_convs, load_folded, refit_batch_norms, tensor
import plategen as g
import ort
from models import ReaderExport, ReaderNet, greedy_collapse


def folded_weights(model):
    """(weight, bias) of every Conv node in graph order, and the context layer's (W, b)."""
    convs = folded_convs(model)
    gemms = [n for n in model.graph.node if n.op_type == "Gemm"]
    if len(gemms) != 1:
        raise SystemExit(f"{len(gemms)} Gemm nodes: not a reader file of this shape")
    inits = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    n = gemms[0]
    trans_b = next((a.i for a in n.attribute if a.name == "transB"), 0)
    w = inits[n.input[1]]
    return convs, (w if trans_b else w.T, inits[n.input[2]])


def conv_bn_pairs(net):
    pairs = [(m[0], m[1]) for m in net.cnn if isinstance(m, nn.Sequential)]
    pairs.append((net.inp[0], net.inp[1]))
    pairs += [(b[0], b[1]) for b in net.blocks]
    return pairs


def calibration_batches(n_batches, batch, h, w, seed):
    rng = np.random.default_rng(seed)
    for _ in range(n_batches):
        imgs = [g.reader_sample(rng, rng.uniform(0, 1), w, h)[0] for _ in range(batch)]
        yield common.to_tensor(np.stack(imgs))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--model", default=os.path.join(here, "..", "models", "vantoria_anpr_r_v17_fp32.dat"))
    ap.add_argument("--out", required=True, help="checkpoint to write")
    ap.add_argument("--batches", type=int, default=24)
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--seed", type=int, default=5150)
    a = ap.parse_args()
    torch.set_grad_enabled(False)

    model = onnx.load(a.model)
    with open(os.path.splitext(a.model)[0] + "_config.dat", encoding="utf-8") as f:
        h, w = json.load(f)["input_size"]
    convs, (ctx_w, ctx_b) = folded_weights(model)
    width, d = convs[0][0].shape[0] / 32, convs[7][0].shape[0]
    net = ReaderNet(width=width, d=d, input_size=(h, w))
    pairs = conv_bn_pairs(net)
    if len(convs) != len(pairs) + 1:
        raise SystemExit(f"{len(convs)} convolutions in the file, {len(pairs) + 1} in the network")

    load_folded(pairs, convs)
    net.fc.weight.copy_(tensor(convs[-1][0]))
    net.fc.bias.copy_(tensor(convs[-1][1]))
    net.ctx.weight.copy_(tensor(ctx_w))
    net.ctx.bias.copy_(tensor(ctx_b))
    net.eval()
    x_check = next(calibration_batches(1, a.batch, h, w, a.seed + 1))
    before = net(x_check)
    refit_batch_norms(net, pairs, calibration_batches(a.batches, a.batch, h, w, a.seed))
    after = net(x_check)
    # a copy: a forward pass in training mode moves the running statistics
    train_mode = copy.deepcopy(net).train()(x_check)

    same = sum(p == q for p, q in zip(greedy_collapse(before), greedy_collapse(after)))
    train_same = sum(p == q for p, q in zip(greedy_collapse(before), greedy_collapse(train_mode)))
    print(f"reader {h}x{w}, width {width:g}, d {d}: evaluation max difference "
          f"{(after - before).abs().max().item():.2e}, same reading {same}/{len(x_check)}; "
          f"training-mode batch statistics give the same reading {train_same}/{len(x_check)}")
    scale = before.abs().max().item()
    if (after - before).abs().max().item() > 1e-4 * max(1.0, scale):
        raise SystemExit("the rebuilt network does not compute what the file does")
    if ort.available():  # the weights were mapped right: the file itself reads the same
        got = ort.Runtime(2).session(model.SerializeToString(), model.graph.input[0].name,
                                     model.graph.output[0].name).run(x_check.numpy())
        want = ReaderExport(net)(x_check).numpy()
        file_same = int((got.argmax(-1) == want.argmax(-1)).all(-1).sum())
        file_diff = float(np.abs(got - want).max())
        print(f"the file and the rebuilt network give the same reading {file_same}/{len(x_check)}, "
              f"max score difference {file_diff:.2e}")
        if file_same < len(x_check) or file_diff > 1e-3 * max(1.0, float(np.abs(want).max())):
            raise SystemExit("the rebuilt network does not read what the file does")
    common.save_ckpt(a.out, model=net.state_dict(), arch=net.arch, step=0,
                     recovered_from=os.path.basename(a.model))
    print(f"wrote {a.out}; train on with --init {a.out} --width {width:g} --d {d} "
          f"--input-size {h}x{w}")


if __name__ == "__main__":
    main()
