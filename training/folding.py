"""Undoing export's batch-norm folding, for rebuilding a training checkpoint from a shipped file.

Export folds every batch norm into the convolution before it, so a file holds only the
folded weights. Each batch norm is rebuilt so that it computes the same function in
evaluation, with statistics measured on training samples: in training mode it then sees
batches like those and changes the output little."""
import numpy as np
import torch
from onnx import numpy_helper


def tensor(a):
    return torch.from_numpy(np.array(a, np.float32))  # a copy: ONNX arrays are read-only


def folded_convs(model):
    """(weight, bias) of every Conv node of an ONNX model, in graph order."""
    if any(n.op_type == "BatchNormalization" for n in model.graph.node):
        raise SystemExit("the file keeps its batch norms: not a file this export wrote")
    inits = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    convs = []
    for n in model.graph.node:
        if n.op_type == "Conv":
            w = inits[n.input[1]]
            b = inits[n.input[2]] if len(n.input) > 2 else np.zeros(w.shape[0], np.float32)
            convs.append((w, b))
    return convs


def load_folded(pairs, convs):
    """Folded (weight, bias) into each (conv, batch norm) pair, with an identity batch norm
    carrying the bias; in evaluation that is the file's function exactly."""
    with torch.no_grad():
        for (conv, bn), (wt, b) in zip(pairs, convs):
            conv.weight.copy_(tensor(wt))
            bn.running_mean.zero_()
            bn.running_var.fill_(1.0 - bn.eps)
            bn.weight.fill_(1.0)
            bn.bias.copy_(tensor(b))


def refit_batch_norms(net, pairs, batches):
    """Gives each batch norm of pairs the output statistics of its convolution on batches,
    keeping what the network computes in evaluation."""
    sums = [None] * len(pairs)
    hooks = []
    for k, (conv, _) in enumerate(pairs):
        def hook(_m, _i, out, k=k):
            dims = [0] + list(range(2, out.dim()))
            s = (out.sum(dims), (out * out).sum(dims), out.numel() / out.shape[1])
            sums[k] = s if sums[k] is None else tuple(x + y for x, y in zip(sums[k], s))
        hooks.append(conv.register_forward_hook(hook))
    net.eval()
    with torch.no_grad():
        for x in batches:
            net(x)
        for hk in hooks:
            hk.remove()
        for (conv, bn), (s1, s2, n) in zip(pairs, sums):
            mean = s1 / n
            var = (s2 / n - mean * mean).clamp_min(1e-6)
            shift = bn.bias.clone()
            bn.running_mean.copy_(mean)
            bn.running_var.copy_(var)
            bn.weight.copy_(torch.sqrt(var + bn.eps))
            bn.bias.copy_(mean + shift)
