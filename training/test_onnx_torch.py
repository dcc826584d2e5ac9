"""An ONNX graph run as a PyTorch module computes what the exported network and ONNX Runtime
compute, and trains the same weights."""
import io

import numpy as np
import onnx
import pytest
import torch
import torch.nn.functional as F
from onnx import helper
from torch import nn

import ort
from onnx_torch import OnnxModule


class Net(nn.Module):
    """Every operator and attribute the converter knows, as a mobile text detector uses them."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 3, stride=2, padding=1)
        self.dw = nn.Conv2d(8, 8, 5, padding=4, dilation=2, groups=8, bias=False)
        self.pw = nn.Conv2d(8, 16, 1)
        self.se = nn.Conv2d(16, 16, 1)
        self.up = nn.ConvTranspose2d(16, 8, 3, stride=2, padding=1, output_padding=1)
        self.bn = nn.BatchNorm2d(8)
        self.scale = nn.Parameter(torch.tensor([1.5]))
        self.shift = nn.Parameter(torch.randn(1, 8, 1, 1))
        self.head = nn.Conv2d(24, 1, 3, padding=1)

    def forward(self, x):
        a = F.relu6(self.stem(x))
        b = self.dw(a) * self.scale + self.shift
        b = F.hardswish(self.pw(b))
        b = b * F.hardsigmoid(self.se(F.adaptive_avg_pool2d(b, 1)))
        c = self.bn(self.up(b)) / 4
        near = F.interpolate(a, scale_factor=2, mode="nearest")
        half = F.interpolate(a, scale_factor=2, mode="bilinear", align_corners=False)
        corners = F.interpolate(torch.relu(a), scale_factor=2, mode="bilinear", align_corners=True)
        return torch.sigmoid(self.head(torch.cat([c, near + half, corners], 1)))


@pytest.fixture(scope="module")
def exported():
    torch.manual_seed(0)
    net = Net().eval()
    with torch.no_grad():  # statistics that are not the identity, so that using them matters
        net.bn.running_mean.normal_()
        net.bn.running_var.uniform_(0.5, 2.0)
    f = io.BytesIO()
    torch.onnx.export(net, torch.randn(1, 3, 32, 48), f, opset_version=11, input_names=["x"],
                      output_names=["y"], dynamic_axes={"x": {0: "n"}, "y": {0: "n"}},
                      training=torch.onnx.TrainingMode.EVAL)
    return net, f.getvalue()


def test_the_converted_graph_computes_what_torch_and_onnx_runtime_compute(exported):
    net, data = exported
    conv = OnnxModule(data).eval()
    assert {n.op_type for n in onnx.load_from_string(data).graph.node} >= {
        "Conv", "ConvTranspose", "BatchNormalization", "Clip", "HardSigmoid", "GlobalAveragePool",
        "Resize", "Concat", "Add", "Mul", "Div", "Relu", "Sigmoid"}
    x = torch.randn(2, 3, 32, 48)
    with torch.no_grad():
        want, got = net(x).numpy(), conv(x).numpy()
    assert got.shape == want.shape
    assert np.abs(got - want).max() < 1e-5
    if not ort.available():
        pytest.skip("ONNX Runtime library not found")
    ref = ort.Runtime(1).session(data, "x", "y").run(x.numpy())
    assert np.abs(got - ref).max() < 1e-5


def test_the_weights_are_parameters_with_the_gradients_of_the_original(exported):
    net, data = exported
    conv = OnnxModule(data)
    params = dict(conv.named_parameters())
    # batch-norm statistics stay fixed; every weight of the network trains, nothing else does
    assert sorted(params) == sorted(k.replace(".", "_") for k, _ in net.named_parameters())
    assert "bn_running_mean" in dict(conv.named_buffers())
    x = torch.randn(2, 3, 32, 48)
    net.zero_grad()
    net(x).square().sum().backward()
    conv(x).square().sum().backward()
    for k, p in net.named_parameters():
        assert torch.allclose(params[k.replace(".", "_")].grad, p.grad, rtol=1e-4, atol=1e-6), k


def test_an_unknown_operator_is_refused_by_name():
    x = helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 1, 4, 4])
    y = helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 1, 2, 2])
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"]),
                               helper.make_node("MaxPool", ["r"], ["y"], kernel_shape=[2, 2], strides=[2, 2])],
                              "g", [x], [y])
    with pytest.raises(ValueError, match="not supported.*MaxPool"):
        OnnxModule(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]))
