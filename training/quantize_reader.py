"""Builds the int8 reader from the fp32 reader file: static quantization in QDQ form.

Every convolution of the reader's trunk gets 8-bit inputs (unsigned, one scale per tensor,
calibrated on generated crops) and 8-bit weights (signed, symmetric, one scale per output
channel), with the bias as 32-bit integers on the product of the two scales; ReLU outputs,
pooling, the row gather and concatenation and the residual additions stay in 8 bits too. ONNX
Runtime fuses these patterns into integer kernels (QLinearConv, QLinearAdd), which is what
makes this file faster than the fp32 one; weights stored as int8 and widened back to float
before a float convolution (the earlier form) only made the file smaller.

The last convolution (features to class scores) and everything after it stay in float: the
decoder needs the scores themselves.

Usage: /usr/bin/python3 quantize_reader.py [--models ../models] [--crops 256] [--seed 4242]
"""
import argparse
import os

import numpy as np
import onnx
from onnx import helper, numpy_helper

import ort

HERE = os.path.dirname(os.path.abspath(__file__))
CALIBRATION_SEED = 4242  # its own stream: neither the held-out (3777) nor a training seed
PERCENTILE = 99.999      # activations beyond this share of values are clipped
CALIBRATION_CROPS = 256

# Ops that only move or select values: their output keeps the input's quantization.
SAME_SCALE = {"MaxPool", "Gather", "Concat"}


def plan(model):
    """The activation tensors to quantize, in graph order, and for each the tensor whose
    quantization it shares (itself when it has its own range)."""
    g = model.graph
    consumers = {}
    for n in g.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    convs = [n for n in g.node if n.op_type == "Conv"]
    last = convs[-1]
    share = {}
    for n in g.node:
        if n.op_type == "Conv":
            x = n.input[0]
            share.setdefault(x, x)
            if n is last:
                continue
            users = consumers.get(n.output[0], [])
            if len(users) == 1 and users[0].op_type == "Relu":
                share[users[0].output[0]] = users[0].output[0]
        elif n.op_type in SAME_SCALE and n.input[0] in share:
            data = n.input if n.op_type == "Concat" else n.input[:1]
            if all(share.get(i) == share[n.input[0]] for i in data):
                share[n.output[0]] = share[n.input[0]]
        elif n.op_type == "Add" and all(i in share for i in n.input):
            share[n.output[0]] = n.output[0]
    return share


def calibrate(fp32_bytes, names, crops, batch=32):
    """Per tensor: the low and high percentiles of its values over the crops."""
    m = onnx.load_from_string(fp32_bytes)
    have = {o.name for o in m.graph.output}
    for name in names:
        if name not in have:
            m.graph.output.append(helper.make_empty_tensor_value_info(name))
    rt = ort.Runtime(4)
    sess = ort.Session(rt, m.SerializeToString(), "images", names[0])
    samples = {n: [] for n in names}
    rng = np.random.default_rng(0)
    for i in range(0, len(crops), batch):
        outs = sess.run_outputs(crops[i:i + batch], names)
        for n, v in zip(names, outs):
            v = v.ravel()
            samples[n].append(v[rng.integers(0, v.size, min(v.size, 200000))])
    ranges = {}
    for n in names:
        v = np.concatenate(samples[n])
        ranges[n] = (float(np.percentile(v, 100 - PERCENTILE)), float(np.percentile(v, PERCENTILE)))
    return ranges


def uint8_params(lo, hi):
    """Scale and zero point of an unsigned 8-bit range that holds 0 exactly."""
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = max(hi - lo, 1e-8) / 255.0
    zp = int(np.clip(round(-lo / scale), 0, 255))
    return np.float32(scale), np.uint8(zp)


def quantize(fp32_bytes, crops):
    m = onnx.load_from_string(fp32_bytes)
    g = m.graph
    share = plan(m)
    own = [t for t, s in share.items() if s == t]
    ranges = calibrate(fp32_bytes, own, crops)
    relu_out = {n.output[0] for n in g.node if n.op_type == "Relu"}
    # zero point 0 after a ReLU lets the runtime drop the ReLU before the quantizer
    params = {t: uint8_params(0.0 if t in relu_out else ranges[t][0], ranges[t][1]) for t in own}
    params.update({t: params[share[t]] for t in share})

    inits = {i.name: i for i in g.initializer}
    new_inits, renames, qdq_after = [], {}, {}
    for t, (scale, zp) in params.items():
        s_name, z_name = t + "_scale", t + "_zp"
        new_inits += [numpy_helper.from_array(np.array(scale, np.float32), s_name),
                      numpy_helper.from_array(np.array(zp, np.uint8), z_name)]
        qdq_after[t] = [helper.make_node("QuantizeLinear", [t, s_name, z_name], [t + "_q"], name=t + "_Q"),
                        helper.make_node("DequantizeLinear", [t + "_q", s_name, z_name], [t + "_dq"],
                                         name=t + "_DQ")]
        renames[t] = t + "_dq"

    convs = [n for n in g.node if n.op_type == "Conv"]
    weight_nodes = []
    for n in convs:
        w_init = inits[n.input[1]]
        w = numpy_helper.to_array(w_init).astype(np.float32)
        ws = np.abs(w).reshape(w.shape[0], -1).max(1) / 127.0
        ws = np.where(ws > 0, ws, 1e-8).astype(np.float32)
        bshape = (-1,) + (1,) * (w.ndim - 1)
        wq = np.clip(np.round(w / ws.reshape(bshape)), -127, 127).astype(np.int8)
        g.initializer.remove(w_init)
        wn = n.input[1]
        new_inits += [numpy_helper.from_array(wq, wn + "_q"), numpy_helper.from_array(ws, wn + "_scale"),
                      numpy_helper.from_array(np.zeros_like(ws, np.int8), wn + "_zp")]
        weight_nodes.append(helper.make_node("DequantizeLinear", [wn + "_q", wn + "_scale", wn + "_zp"], [wn],
                                             axis=0, name=wn + "_DQ"))
        if len(n.input) > 2 and n.input[0] in params:
            b_init = inits[n.input[2]]
            b = numpy_helper.to_array(b_init).astype(np.float64)
            bs = (np.float64(params[n.input[0]][0]) * ws.astype(np.float64)).astype(np.float32)
            bq = np.round(b / bs).astype(np.int32)
            g.initializer.remove(b_init)
            bn = n.input[2]
            new_inits += [numpy_helper.from_array(bq, bn + "_q"), numpy_helper.from_array(bs, bn + "_scale"),
                          numpy_helper.from_array(np.zeros_like(bq), bn + "_zp")]
            weight_nodes.append(helper.make_node("DequantizeLinear", [bn + "_q", bn + "_scale", bn + "_zp"], [bn],
                                                 axis=0, name=bn + "_DQ"))

    nodes = list(weight_nodes)
    for n in g.node:
        for k, i in enumerate(n.input):
            if i in renames:
                n.input[k] = renames[i]
        nodes.append(n)
        for o in n.output:
            nodes += qdq_after.get(o, [])
    # Graph inputs are quantized right at the start.
    head = [q for t in [i.name for i in g.input] for q in qdq_after.get(t, [])]
    del g.node[:]
    g.node.extend(head + nodes)
    g.initializer.extend(new_inits)
    onnx.checker.check_model(m)
    return m.SerializeToString()


def main():
    import common
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--models", default=os.path.join(HERE, "..", "models"))
    ap.add_argument("--crops", type=int, default=CALIBRATION_CROPS)
    ap.add_argument("--seed", type=int, default=CALIBRATION_SEED)
    ap.add_argument("--out", default=None, help="default: the int8 file beside the fp32 one")
    a = ap.parse_args()
    fp32 = open(os.path.join(a.models, "vantoria_anpr_r_v17_fp32.dat"), "rb").read()
    h, w = 48, 192
    for inp in onnx.load_from_string(fp32).graph.input:
        dims = [d.dim_value for d in inp.type.tensor_type.shape.dim]
        h, w = dims[2], dims[3]
    xs, _ = common.synthetic_reader_set(a.crops, a.seed, w, h)
    int8 = quantize(fp32, common.to_tensor(xs).numpy())
    out = a.out or os.path.join(a.models, "vantoria_anpr_r_v17_int8.dat")
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(int8)
    os.replace(tmp, out)
    print(f"{out}: {len(int8)} bytes")


if __name__ == "__main__":
    main()
