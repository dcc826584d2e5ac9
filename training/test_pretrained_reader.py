"""A reader on a pretrained recogniser's backbone: the recogniser's graph runs as it does in
ONNX Runtime, its classifier's rows seed ours, and the exported file computes what PyTorch
computes at any batch size."""
import numpy as np
import onnx
import pytest
import torch
from onnx import TensorProto, helper, numpy_helper

import ort
from models import CHARS, ReaderExport, reader_from_state
from onnx_torch import OnnxModule
from pretrained_reader import FEATURES, HEAD_BIAS, HEAD_WEIGHT, KEYS_FILE, PretrainedReader, export_graph

KEYS = list("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabc")  # the fake recogniser's characters
C = 8  # its feature channels


def const(name, value):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(value), name))


@pytest.fixture(scope="module")
def recogniser(tmp_path_factory):
    """A small recogniser as the published one is built (opset 9, shapes computed from the
    input, weights both as initializers and as Constant nodes, a softmax at the end): a 48 x W
    crop to W/8 steps of C features, then a classifier over blank, KEYS and a space."""
    rng = np.random.default_rng(5)
    k = len(KEYS) + 2
    w = lambda *s: rng.normal(0, 0.3, s).astype(np.float32)  # noqa: E731
    nodes = [
        helper.make_node("AveragePool", ["x"], ["pool"], kernel_shape=[2, 1], strides=[2, 1]),
        helper.make_node("Conv", ["pool", "conv.w", "conv.b"], ["conv"], kernel_shape=[24, 8], strides=[24, 8]),
        helper.make_node("Squeeze", ["conv"], ["seq"], axes=[2]),
        helper.make_node("Transpose", ["seq"], ["t"], perm=[0, 2, 1]),
        # a layer norm over the channels
        helper.make_node("ReduceMean", ["t"], ["mean"], axes=[-1]),
        helper.make_node("Sub", ["t", "mean"], ["centred"]),
        const("two", np.float32(2.0)),
        helper.make_node("Pow", ["centred", "two"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["var"], axes=[-1]),
        const("eps", np.float32(1e-5)),
        helper.make_node("Add", ["var", "eps"], ["var_eps"]),
        helper.make_node("Sqrt", ["var_eps"], ["std"]),
        helper.make_node("Div", ["centred", "std"], ["normed"]),
        # attention-like scores over the steps, their shape taken from the input at run time
        helper.make_node("Shape", ["normed"], ["shape"]),
        helper.make_node("Cast", ["shape"], ["shape64"], to=TensorProto.INT64),
        helper.make_node("Slice", ["shape64"], ["batch"], axes=[0], starts=[0], ends=[1]),
        const("rest", np.array([-1, 2, C // 2], np.int64)),
        helper.make_node("Concat", ["batch", "rest"], ["split_shape"], axis=0),
        helper.make_node("Reshape", ["normed", "split_shape"], ["split"]),
        helper.make_node("Transpose", ["split"], ["heads"], perm=[0, 2, 1, 3]),
        helper.make_node("Transpose", ["heads"], ["heads_t"], perm=[0, 1, 3, 2]),
        helper.make_node("MatMul", ["heads", "heads_t"], ["scores"]),
        helper.make_node("Softmax", ["scores"], ["attn"], axis=3),
        helper.make_node("MatMul", ["attn", "heads"], ["mixed"]),
        helper.make_node("Transpose", ["mixed"], ["mixed_t"], perm=[0, 2, 1, 3]),
        const("back", np.array([0, -1, C], np.int64)),
        helper.make_node("Reshape", ["mixed_t", "back"], ["joined"]),
        helper.make_node("MatMul", ["joined", "proj.w"], ["projected"]),
        helper.make_node("Add", ["projected", "t"], [FEATURES]),
        const(HEAD_WEIGHT, w(C, k)),
        helper.make_node("MatMul", [FEATURES, HEAD_WEIGHT], ["logits"]),
        helper.make_node("Add", ["logits", HEAD_BIAS], ["biased"]),
        helper.make_node("Softmax", ["biased"], ["probs"], axis=2),
    ]
    inits = [numpy_helper.from_array(w(C, 3, 24, 8), "conv.w"), numpy_helper.from_array(w(C), "conv.b"),
             numpy_helper.from_array(w(C, C), "proj.w"), numpy_helper.from_array(w(k), HEAD_BIAS)]
    graph = helper.make_graph(nodes, "rec", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, 48, "w"])],
                              [helper.make_tensor_value_info("probs", TensorProto.FLOAT, ["n", "t", k])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 9)])
    onnx.checker.check_model(model)
    d = tmp_path_factory.mktemp("rec")
    (d / "rec.onnx").write_bytes(model.SerializeToString())
    (d / KEYS_FILE).write_text("\n".join(KEYS), encoding="utf-8")
    return d / "rec.onnx"


def crops(n, seed=1):
    return torch.from_numpy(np.random.default_rng(seed).random((n, 3, 48, 64), np.float32))


def test_the_recogniser_runs_as_in_onnx_runtime_and_can_be_cut_at_its_features(recogniser):
    data = recogniser.read_bytes()
    x = crops(3) * 2 - 1
    with torch.no_grad():
        probs = OnnxModule(data).eval()(x).numpy()
        features = OnnxModule(data, outputs=[FEATURES]).eval()(x)
    assert probs.shape == (3, 8, len(KEYS) + 2) and features.shape == (3, 8, C)
    if ort.available():
        assert np.abs(probs - ort.Runtime(1).session(data, "x", "probs").run(x.numpy())).max() < 1e-5
    with pytest.raises(ValueError, match="no tensor named nowhere"):
        OnnxModule(data, outputs=["nowhere"])


def test_our_classifier_starts_from_the_recognisers_rows_for_our_characters(recogniser):
    net = PretrainedReader(str(recogniser), (48, 64))
    theirs = {n.output[0]: numpy_helper.to_array(n.attribute[0].t)
              for n in onnx.load(str(recogniser)).graph.node if n.op_type == "Constant"}[HEAD_WEIGHT].copy()
    for ch in "A7Z":
        ours = 1 + CHARS.index(ch)
        assert torch.allclose(net.fc.weight[ours], torch.from_numpy(theirs[:, 1 + KEYS.index(ch)]))
    assert torch.allclose(net.fc.weight[0], torch.from_numpy(theirs[:, 0]))  # blank
    # the layer norm's epsilon is not a weight
    frozen = [p for p in net.body.parameters() if not p.requires_grad]
    assert len(frozen) == 1 and float(frozen[0]) == pytest.approx(1e-5)


def test_the_exported_reader_computes_what_pytorch_computes_at_any_batch(recogniser):
    net = PretrainedReader(str(recogniser), (48, 64))
    with torch.no_grad():  # trained weights, not the recogniser's, must reach the file
        for p in net.parameters():
            p.add_(0.01)
    net = reader_from_state({"model": net.state_dict(), "arch": net.arch}).eval()
    data = export_graph(net, ReaderExport(net.fc), 17).SerializeToString()
    if not ort.available():
        pytest.skip("ONNX Runtime library not found")
    session = ort.Runtime(1).session(data, "images", "scores")
    for n in (1, 4):
        x = crops(n, seed=n)
        with torch.no_grad():
            want = ReaderExport(net).eval()(x).numpy()
        got = session.run(x.numpy())
        assert got.shape == want.shape
        assert np.abs(got - want).max() < 1e-4
