"""A plate reader on the backbone of a text recogniser pretrained on photographs of text.

The recogniser is published only as ONNX (a CTC reader of 48-pixel-high BGR crops scaled to
-1..1). Its graph runs in PyTorch up to the features before its classifier (onnx_torch), and a
new classifier over this project's characters starts from the recogniser's own rows for them,
so the network reads plates' letters and digits before any training. It takes the reader's
input (RGB, 0..1) and gives the reader's CTC logits, so training and export treat it as the
reader.

    /usr/bin/python3 train_reader.py --pretrained /work/train/pretrained/package/assets/ch_PP-OCRv4_rec_infer.onnx ...
"""
import io
import os

import onnx
import onnx.compose
import onnx.version_converter
import torch
from onnx import numpy_helper
from torch import nn

import onnx_torch
from vocab import CHARS, NUM_CLASSES

# the recogniser's last tensors: its features (N, T, C) and its classifier's weight and bias
FEATURES = "transpose_51.tmp_0"
HEAD_WEIGHT, HEAD_BIAS = "linear_85.w_0", "linear_85.b_0"
KEYS_FILE = "ppocr_keys_v1.txt"  # its characters, one a line, beside the model file


def recogniser_classes(keys):
    """The recogniser's class of each of our characters (0 is its blank; its characters follow
    in the keys file's order, then a space), or None for a character it does not have."""
    index = {c: i + 1 for i, c in enumerate(keys)}
    return [index.get(c) for c in CHARS]


class _Input(nn.Module):
    """The reader's input as the recogniser takes it."""

    def forward(self, images):
        return (images.flip(1) - 0.5) / 0.5


class PretrainedReader(nn.Module):
    def __init__(self, pretrained, input_size=(48, 192), **_):
        super().__init__()
        h, w = input_size
        if h != 48 or w % 8:
            raise ValueError(f"reader input {h}x{w}: the recogniser reads 48-pixel-high crops, widths a multiple of 8")
        self.input_size = (h, w)
        self.arch = {"pretrained": pretrained, "input_size": [h, w]}
        model = onnx.load(pretrained)
        self.body = onnx_torch.OnnxModule(model, outputs=[FEATURES])
        # constants such as a layer norm's epsilon stay what they are
        for p in self.body.parameters():
            if p.numel() == 1 and abs(float(p)) < 1e-3:
                p.requires_grad_(False)
        consts = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
        consts.update((n.output[0], numpy_helper.to_array(n.attribute[0].t))
                      for n in model.graph.node if n.op_type == "Constant")
        weight, bias = torch.from_numpy(consts[HEAD_WEIGHT].copy()), torch.from_numpy(consts[HEAD_BIAS].copy())
        self.fc = nn.Linear(weight.shape[0], NUM_CLASSES)
        keys_path = os.path.join(os.path.dirname(pretrained), KEYS_FILE)
        if not os.path.exists(keys_path):
            raise FileNotFoundError(f"{keys_path}: the recogniser's characters must lie beside its model file")
        with open(keys_path, encoding="utf-8") as f:
            keys = f.read().split("\n")
        with torch.no_grad():
            for ours, theirs in enumerate([0] + recogniser_classes(keys)):
                if theirs is not None:
                    self.fc.weight[ours] = weight[:, theirs]
                    self.fc.bias[ours] = bias[theirs]
        self.input = _Input()

    def forward(self, x):  # x: N,3,48,W RGB in 0..1; returns N,W/8,K logits
        return self.fc(self.body(self.input(x)))


def export_graph(net, tail, opset, in_name="images", out_name="scores"):
    """The reader as one ONNX graph: the recogniser's own graph up to its features, with the
    trained weights, between the input conversion and tail (a module from the features to the
    output, such as the classifier and the CTC collapse), both exported by PyTorch. The
    recogniser's graph computes shapes from its input, which a traced export would freeze."""
    model = onnx.load(net.arch["pretrained"])
    g = model.graph
    keep = [n for n in onnx_torch._needed(list(g.node), [FEATURES]) if n.op_type != "Constant"]
    used = {i for n in keep for i in n.input}
    # the trained values of every constant the cut graph reads, as initializers (where tools
    # that rewrite weights, such as the int8 quantizer, look for them)
    weights = [numpy_helper.from_array(getattr(net.body, attr).detach().numpy(), name)
               for name, attr in net.body._slot.items()]
    body = onnx.helper.make_model(
        onnx.helper.make_graph(keep, "recogniser", [i for i in g.input if i.name in used],
                               [onnx.helper.make_tensor_value_info(FEATURES, onnx.TensorProto.FLOAT, ["n", "t", "c"])],
                               weights),
        opset_imports=list(model.opset_import))
    # Shapes computed at run time hide the ranks the converter needs for Softmax, whose meaning
    # changed at opset 13; the recogniser's attention takes it over the last axis, which the
    # comparison after export checks.
    for n in keep:
        if n.op_type == "Softmax":
            axis = next((a.i for a in n.attribute if a.name == "axis"), 1)
            body.graph.value_info.append(onnx.helper.make_tensor_value_info(
                n.input[0], onnx.TensorProto.FLOAT, [f"d{i}" for i in range(axis + 1)]))
    body = onnx.version_converter.convert_version(body, opset)
    body.ir_version = 8

    def traced(module, dummy, name_in, name_out):
        buf = io.BytesIO()
        torch.onnx.export(module.eval(), dummy, buf, opset_version=opset, input_names=[name_in],
                          output_names=[name_out], dynamic_axes={name_in: {0: "n"}, name_out: {0: "n"}},
                          do_constant_folding=True)
        m = onnx.load_from_string(buf.getvalue())
        m.ir_version = 8
        return m

    h, w = net.input_size
    head = traced(net.input, torch.rand(2, 3, h, w), in_name, "recogniser_input")
    with torch.no_grad():
        features = net.body(torch.rand(2, 3, h, w))
    end = traced(tail, features, "features", out_name)
    x = body.graph.input[0].name
    merged = onnx.compose.merge_models(onnx.compose.add_prefix(head, "in/"), onnx.compose.add_prefix(body, "r/"),
                                       [("in/recogniser_input", "r/" + x)])
    merged = onnx.compose.merge_models(merged, onnx.compose.add_prefix(end, "out/"),
                                       [("r/" + FEATURES, "out/features")])
    for old, new in (("in/" + in_name, in_name), ("out/" + out_name, out_name)):
        for v in list(merged.graph.input) + list(merged.graph.output):
            if v.name == old:
                v.name = new
        for n in merged.graph.node:
            n.input[:] = [new if i == old else i for i in n.input]
            n.output[:] = [new if o == old else o for o in n.output]
    onnx.checker.check_model(merged)
    return merged
