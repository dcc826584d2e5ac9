"""A PyTorch module that runs an ONNX graph, so that a pretrained network published only as
ONNX can be fine-tuned here.

    net = onnx_torch.OnnxModule(open("model.onnx", "rb").read())

The graph's float weights (of Conv, ConvTranspose and BatchNormalization, and float tensors
that Add or Mul take) become trainable parameters; batch-norm statistics and the other constants
are buffers. Batch norms always compute their eval form (running statistics). Only the
operators in OPS are known; any other is refused when the module is built.
"""
import re

import numpy as np
import onnx
import torch
import torch.nn.functional as F
from onnx import numpy_helper
from torch import nn

# operator -> input positions whose float constants are trained
TRAINED = {"Conv": (1, 2), "ConvTranspose": (1, 2), "BatchNormalization": (1, 2), "Add": (0, 1), "Mul": (0, 1)}
OPS = {"Constant", "Add", "Mul", "Div", "Conv", "ConvTranspose", "BatchNormalization", "Relu", "Sigmoid",
       "Clip", "HardSigmoid", "GlobalAveragePool", "Resize", "Concat"}
_CONV = {1: F.conv1d, 2: F.conv2d, 3: F.conv3d}
_CONV_T = {1: F.conv_transpose1d, 2: F.conv_transpose2d, 3: F.conv_transpose3d}
_LINEAR = {1: "linear", 2: "bilinear", 3: "trilinear"}


def _attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def _pads(node, a, dims):
    """Symmetric ONNX pads as a PyTorch padding, else None with the F.pad amounts."""
    if a.get("auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
        raise ValueError(f"{node.op_type} {node.name}: auto_pad is not supported")
    p = list(a.get("pads", [0] * 2 * dims))
    begin, end = p[:dims], p[dims:]
    if begin == end:
        return begin, None
    # F.pad counts from the last axis, begin and end interleaved
    return [0] * dims, [v for i in reversed(range(dims)) for v in (begin[i], end[i])]


def _present(inputs):
    """A node's inputs without the trailing optional ones given as ""."""
    ins = list(inputs)
    while ins and not ins[-1]:
        ins.pop()
    return ins


class OnnxModule(nn.Module):
    def __init__(self, model):
        super().__init__()
        if isinstance(model, (bytes, bytearray)):
            model = onnx.load_from_string(bytes(model))
        g = model.graph
        unknown = sorted({n.op_type for n in g.node} - OPS)
        if unknown:
            raise ValueError("ONNX operators not supported by onnx_torch: " + ", ".join(unknown))
        consts = {t.name: numpy_helper.to_array(t) for t in g.initializer}
        for n in g.node:
            if n.op_type == "Constant":
                a = n.attribute[0]
                if a.name != "value":
                    raise ValueError(f"Constant {n.name}: only the value attribute is supported")
                consts[n.output[0]] = numpy_helper.to_array(a.t)
        trained = {n.input[i] for n in g.node for i in TRAINED.get(n.op_type, ())
                   if i < len(n.input) and n.input[i] in consts}
        self._slot = {}  # ONNX tensor name -> attribute name on this module
        for name, arr in consts.items():
            attr = re.sub(r"\W", "_", name)
            while hasattr(self, attr) or attr in self._slot.values():
                attr += "_"
            t = torch.from_numpy(np.array(arr))
            if name in trained and t.is_floating_point():
                self.register_parameter(attr, nn.Parameter(t))
            else:
                self.register_buffer(attr, t)
            self._slot[name] = attr
        self._consts = consts
        self.input_names = [i.name for i in g.input if i.name not in consts]
        self.output_names = [o.name for o in g.output]
        self._steps = [(_present(n.input), list(n.output), self._op(n)) for n in g.node if n.op_type != "Constant"]

    def _value(self, node, i):
        """A constant input as a NumPy array (None when absent)."""
        if i >= len(node.input) or not node.input[i]:
            return None
        if node.input[i] not in self._consts:
            raise ValueError(f"{node.op_type} {node.name}: input {i} must be a constant")
        return self._consts[node.input[i]]

    def _op(self, node):
        a = _attrs(node)
        op = node.op_type
        simple = {"Add": torch.add, "Mul": torch.mul, "Div": torch.div, "Relu": torch.relu, "Sigmoid": torch.sigmoid}
        if op in simple:
            return simple[op]
        if op == "GlobalAveragePool":
            return lambda x: x.mean(dim=tuple(range(2, x.dim())), keepdim=True)
        if op == "Concat":
            return lambda *xs: torch.cat(xs, dim=a["axis"])
        if op == "HardSigmoid":
            alpha, beta = a.get("alpha", 0.2), a.get("beta", 0.5)
            return lambda x: torch.clamp(alpha * x + beta, 0.0, 1.0)
        if op == "Clip":
            lo, hi = self._value(node, 1), self._value(node, 2)
            lo = float(lo) if lo is not None else a.get("min")  # before opset 11: attributes
            hi = float(hi) if hi is not None else a.get("max")
            return lambda x, *_: torch.clamp(x, lo, hi)
        if op == "BatchNormalization":
            eps = a.get("epsilon", 1e-5)
            return lambda x, s, b, m, v: F.batch_norm(x, m, v, s, b, training=False, eps=eps)
        if op == "Conv":
            dims = len(self._value(node, 1).shape) - 2
            padding, extra = _pads(node, a, dims)
            kw = dict(stride=a.get("strides", 1), padding=padding, dilation=a.get("dilations", 1),
                      groups=a.get("group", 1))
            conv = _CONV[dims]
            if extra:
                return lambda x, w, b=None: conv(F.pad(x, extra), w, b, **kw)
            return lambda x, w, b=None: conv(x, w, b, **kw)
        if op == "ConvTranspose":
            dims = len(self._value(node, 1).shape) - 2
            if "output_shape" in a:
                raise ValueError(f"ConvTranspose {node.name}: output_shape is not supported")
            padding, extra = _pads(node, a, dims)
            if extra:
                raise ValueError(f"ConvTranspose {node.name}: asymmetric pads are not supported")
            kw = dict(stride=a.get("strides", 1), padding=padding, output_padding=a.get("output_padding", 0),
                      dilation=a.get("dilations", 1), groups=a.get("group", 1))
            conv = _CONV_T[dims]
            return lambda x, w, b=None: conv(x, w, b, **kw)
        if op == "Resize":
            return self._resize(node, a)
        raise AssertionError(op)

    def _resize(self, node, a):
        mode = a.get("mode", b"nearest").decode()
        ct = a.get("coordinate_transformation_mode", b"half_pixel").decode()
        scales, sizes = self._value(node, 2), self._value(node, 3)
        if scales is not None and scales.size == 0:
            scales = None
        if mode == "nearest" and ct == "asymmetric" and a.get("nearest_mode", b"round_prefer_floor") == b"floor":
            kw = {"mode": "nearest"}
        elif mode == "linear" and ct in ("half_pixel", "pytorch_half_pixel", "align_corners"):
            kw = {"align_corners": ct == "align_corners"}
        else:
            raise ValueError(f"Resize {node.name}: mode {mode} with {ct} coordinates is not supported")
        if scales is not None:
            if list(scales[:2]) != [1, 1]:
                raise ValueError(f"Resize {node.name}: only spatial axes may be scaled")
            kw["scale_factor"] = [float(s) for s in scales[2:]]
            kw["recompute_scale_factor"] = False
        elif sizes is not None:
            kw["size"] = [int(s) for s in sizes[2:]]
        else:
            raise ValueError(f"Resize {node.name}: neither scales nor sizes given")

        def resize(x, *_):
            if "align_corners" in kw:
                return F.interpolate(x, mode=_LINEAR[x.dim() - 2], **kw)
            return F.interpolate(x, **kw)
        return resize

    def forward(self, *inputs):
        env = dict(zip(self.input_names, inputs))
        for name, attr in self._slot.items():
            env[name] = getattr(self, attr)
        for ins, outs, fn in self._steps:
            env[outs[0]] = fn(*(env[i] if i else None for i in ins))
        out = [env[o] for o in self.output_names]
        return out[0] if len(out) == 1 else tuple(out)
