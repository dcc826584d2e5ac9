"""A PyTorch module that runs an ONNX graph, so that a pretrained network published only as
ONNX can be fine-tuned here.

    net = onnx_torch.OnnxModule(open("model.onnx", "rb").read())
    features = onnx_torch.OnnxModule(data, outputs=["some.inner.tensor"])  # a graph cut short

The graph's float weights (of Conv, ConvTranspose and BatchNormalization, the second input of
MatMul, and float tensors that Add or Mul take) become trainable parameters; batch-norm
statistics and the other constants are buffers. Batch norms always compute their eval form
(running statistics). Only the operators in OPS are known; any other is refused when the
module is built. Shapes computed inside the graph (Shape, Slice, Reshape) run eagerly.
"""
import re

import numpy as np
import onnx
import torch
import torch.nn.functional as F
from onnx import numpy_helper
from torch import nn

# operator -> input positions whose float constants are trained
TRAINED = {"Conv": (1, 2), "ConvTranspose": (1, 2), "BatchNormalization": (1, 2), "Add": (0, 1), "Mul": (0, 1),
           "MatMul": (1,)}
OPS = {"Constant", "Add", "Sub", "Mul", "Div", "Pow", "Sqrt", "MatMul", "Conv", "ConvTranspose",
       "BatchNormalization", "Relu", "Sigmoid", "Clip", "HardSigmoid", "Softmax", "GlobalAveragePool",
       "AveragePool", "ReduceMean", "Resize", "Concat", "Shape", "Cast", "Slice", "Squeeze", "Unsqueeze",
       "Reshape", "Transpose"}
# ONNX element types a Cast may ask for
_DTYPES = {1: torch.float32, 6: torch.int32, 7: torch.int64, 11: torch.float64}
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


def _needed(nodes, outputs):
    """The nodes that the named tensors depend on, in graph order."""
    want, keep = set(outputs), []
    for n in reversed(nodes):
        if want.intersection(n.output):
            keep.append(n)
            want.update(i for i in n.input if i)
    return keep[::-1]


class OnnxModule(nn.Module):
    def __init__(self, model, outputs=None):
        super().__init__()
        if isinstance(model, (bytes, bytearray)):
            model = onnx.load_from_string(bytes(model))
        g = model.graph
        self.opset = next((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), 13)
        nodes = list(g.node)
        if outputs is not None:
            produced = {o for n in nodes for o in n.output}
            missing = [o for o in outputs if o not in produced]
            if missing:
                raise ValueError("the graph computes no tensor named " + ", ".join(missing))
            nodes = _needed(nodes, outputs)
        unknown = sorted({n.op_type for n in nodes} - OPS)
        if unknown:
            raise ValueError("ONNX operators not supported by onnx_torch: " + ", ".join(unknown))
        consts = {t.name: numpy_helper.to_array(t) for t in g.initializer}
        for n in nodes:
            if n.op_type == "Constant":
                a = n.attribute[0]
                if a.name != "value":
                    raise ValueError(f"Constant {n.name}: only the value attribute is supported")
                consts[n.output[0]] = numpy_helper.to_array(a.t)
        trained = {n.input[i] for n in nodes for i in TRAINED.get(n.op_type, ())
                   if i < len(n.input) and n.input[i] in consts}
        self._slot = {}  # ONNX tensor name -> attribute name on this module
        used = {i for n in nodes for i in n.input}
        consts = {k: v for k, v in consts.items() if k in used}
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
        self.input_names = [i.name for i in g.input if i.name not in consts and i.name in used]
        self.output_names = list(outputs) if outputs is not None else [o.name for o in g.output]
        self._steps = [(_present(n.input), list(n.output), self._op(n)) for n in nodes if n.op_type != "Constant"]
        # each step's inputs that no later step or output reads: dropped once used, so that a
        # large batch does not hold every activation of the graph at once
        last = {}
        for k, (ins, _, _) in enumerate(self._steps):
            for i in ins:
                last[i] = k
        keep = set(self.output_names) | set(consts)
        self._drop = [[i for i in set(ins) if i and last[i] == k and i not in keep]
                      for k, (ins, _, _) in enumerate(self._steps)]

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
        simple = {"Add": torch.add, "Sub": torch.sub, "Mul": torch.mul, "Div": torch.div, "Pow": torch.pow,
                  "Sqrt": torch.sqrt, "MatMul": torch.matmul, "Relu": torch.relu, "Sigmoid": torch.sigmoid}
        if op in simple:
            return simple[op]
        if op in ("Shape", "Cast", "Slice", "Squeeze", "Unsqueeze", "Reshape", "Transpose"):
            return self._shape_op(node, a)
        if op == "Softmax":
            axis = a.get("axis", -1 if self.opset >= 13 else 1)
            if self.opset >= 13:
                return lambda x: torch.softmax(x, axis)

            def softmax(x):  # before opset 13: over everything from axis on, as one row
                k = axis % x.dim()
                return torch.softmax(x.reshape(*x.shape[:k], -1), -1).reshape(x.shape)
            return softmax
        if op == "ReduceMean":
            axes, keep = a.get("axes"), bool(a.get("keepdims", 1))
            if axes is None and len(node.input) > 1:
                axes = [int(v) for v in self._value(node, 1)]
            return lambda x, *_: x.mean(dim=tuple(axes) if axes else tuple(range(x.dim())), keepdim=keep)
        if op == "AveragePool":
            k = list(a["kernel_shape"])
            padding, extra = _pads(node, a, len(k))
            if extra or a.get("ceil_mode", 0):
                raise ValueError(f"AveragePool {node.name}: asymmetric pads and ceil_mode are not supported")
            include = bool(a.get("count_include_pad", 0))
            return lambda x: F.avg_pool2d(x, k, a.get("strides", k), padding, count_include_pad=include)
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

    def _shape_op(self, node, a):
        """Operators on shapes and layouts, with ONNX's attribute-or-input forms."""
        op = node.op_type

        def ints(i, name):
            if name in a:
                return [int(v) for v in a[name]]
            v = self._value(node, i)
            return None if v is None else [int(t) for t in np.ravel(v)]
        if op == "Shape":  # as a tensor, so that a traced export keeps the sizes it reads
            return lambda x: torch._shape_as_tensor(x)
        if op == "Cast":
            if a["to"] not in _DTYPES:
                raise ValueError(f"Cast {node.name}: element type {a['to']} is not supported")
            dtype = _DTYPES[a["to"]]
            return lambda x: x.to(dtype)
        if op == "Transpose":
            perm = a.get("perm")
            return lambda x: x.permute(*(perm if perm is not None else reversed(range(x.dim()))))
        if op in ("Squeeze", "Unsqueeze"):
            axes = ints(1, "axes")
            if op == "Unsqueeze":
                def unsqueeze(x, *_):
                    for ax in sorted(v % (x.dim() + len(axes)) for v in axes):
                        x = x.unsqueeze(ax)
                    return x
                return unsqueeze

            def squeeze(x, *_):
                if not axes:
                    return x.squeeze()
                for ax in sorted((v % x.dim() for v in axes), reverse=True):
                    x = x.squeeze(ax)
                return x
            return squeeze
        if op == "Reshape":
            if a.get("allowzero", 0):
                raise ValueError(f"Reshape {node.name}: allowzero is not supported")

            def reshape(x, shape):  # 0 keeps the input's size on that axis
                dims = [shape[i] for i in range(shape.shape[0])]
                return x.reshape([x.shape[i] if int(v) == 0 else v for i, v in enumerate(dims)])
            return reshape
        # Slice: attributes before opset 10, inputs since
        starts, ends, axes, steps = ints(1, "starts"), ints(2, "ends"), ints(3, "axes"), ints(4, "steps")
        if starts is None or ends is None:
            raise ValueError(f"Slice {node.name}: starts and ends must be constants")

        def slice_(x, *_):
            index = [slice(None)] * x.dim()
            for j, ax in enumerate(axes if axes is not None else range(len(starts))):
                index[ax] = slice(starts[j], min(ends[j], 2**62), steps[j] if steps else 1)
            return x[tuple(index)]
        return slice_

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
        for (ins, outs, fn), drop in zip(self._steps, self._drop):
            env[outs[0]] = fn(*(env[i] if i else None for i in ins))
            for i in drop:
                del env[i]
        out = [env[o] for o in self.output_names]
        return out[0] if len(out) == 1 else tuple(out)
