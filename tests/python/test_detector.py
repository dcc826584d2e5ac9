"""The plate detector from Python, on generated models placed in a temporary data home."""

import hashlib
import json
import os
import shutil
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import vantoria_anpr as v
import vantoria_anpr.vantoria_anpr_d_v17 as dmod

MODELS = os.environ.get("VT_TEST_MODELS", "")
EXAMPLE = [{"bbox": [864.0, 513.0, 1056.0, 567.0], "score": 0.8999999761581421, "class": "license_plate"}]


def _install(home, files):
    """Places generated models as the detector files of a data home, with their manifest."""
    folder = home / "models" / "v17"
    folder.mkdir(parents=True, exist_ok=True)
    manifest = {}
    for stem, source in files.items():
        name = f"vantoria_anpr_d_v17_{stem}.dat"
        shutil.copyfile(os.path.join(MODELS, source), folder / name)
        data = (folder / name).read_bytes()
        manifest[name] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "gen": 1}
    (folder / "manifest.json").write_text(json.dumps(manifest))


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("VANTORIA_ANPR_HOME", str(tmp_path))
    monkeypatch.delenv("VANTORIA_VERBOSE", raising=False)
    _install(tmp_path, {"640p_fp32": "det_const_example_640.onnx", "320p_fp32": "det_probe_320.onnx"})
    return tmp_path


def test_example_row_on_a_full_hd_image(home):
    d = v.vt_anpr_detector_v17("640p_fp32", backend="cpu")
    assert type(d).__name__ == "vt_anpr_detector_v17_cpu"
    assert isinstance(d, dmod.vt_anpr_detector_v17_base)
    assert d.backend == "cpu"
    image = np.zeros((1080, 1920, 3), np.uint8)
    assert d.detector(image) == EXAMPLE
    assert repr(d.detector(image)) == repr(EXAMPLE)
    assert d.detector(None) == []
    # A strided view and a read-only array read the same pixels.
    assert d.detector(np.zeros((2160, 3840, 3), np.uint8)[::2, ::2]) == EXAMPLE
    frozen = np.zeros((1080, 1920, 3), np.uint8)
    frozen.flags.writeable = False
    assert d.detector(frozen) == EXAMPLE
    with pytest.raises(AttributeError):
        d.backend = "cuda"


def test_channel_probe_sees_rgb_scaled_to_one(home):
    d = v.vt_anpr_detector_v17("v17_320p_fp32", "cpu")
    blue = np.zeros((100, 200, 3), np.uint8)
    blue[:, :, 0] = 255
    (box,) = d.detector(blue)
    # Row (mean R, mean G, 0.2, 0.2, mean B) = (0, 0, 0.2, 0.2, 1): without the reversal the box
    # would sit at the right edge with score 0, without the scaling the score would be 255.
    assert box["score"] == 1.0
    assert box["bbox"] == [0.0, 0.0, 20.0, 10.0]


def test_preprocessing_is_the_imaging_librarys_bilinear_resize(home):
    """The probe's row holds the channel means of the network input; they must be those of
    Pillow's bilinear resize of the same picture (support widened when shrinking), in RGB order.
    Stripes of period 3 tell it apart from a resize that samples without widening."""
    from PIL import Image

    h, w = 1080, 1920
    image = np.zeros((h, w, 3), np.uint8)
    image[:, 2::3, 0] = 255  # blue: every third column
    image[:, :, 1] = 128  # green: flat
    image[0::3, :, 2] = 255  # red: every third row...
    image[1::3, :, 2] = 255  # ...two rows of three
    rgb = Image.fromarray(np.ascontiguousarray(image[:, :, ::-1]))
    means = np.asarray(rgb.resize((320, 320), Image.BILINEAR), np.float64).mean(axis=(0, 1)) / 255.0

    (box,) = v.vt_anpr_detector_v17("320p_fp32", "cpu").detector(image)
    x1, y1, x2, y2 = box["bbox"]
    assert (x1 + x2) / 2 / w == pytest.approx(means[0], abs=1e-6)  # mean red
    assert (y1 + y2) / 2 / h == pytest.approx(means[1], abs=1e-6)  # mean green
    assert box["score"] == pytest.approx(means[2], abs=1e-6)  # mean blue
    assert abs(means[2] - 0.5) > 0.1  # a resize without widened support would give 0.5 here


def test_module_surface():
    assert dmod.__all__ == ["vt_anpr_detector_v17"]
    assert dmod.HAS_TENSORRT is False
    for cls in ("cpu", "cuda", "dml", "trt"):
        assert issubclass(getattr(dmod, f"vt_anpr_detector_v17_{cls}"), dmod.vt_anpr_detector_v17_base)
    assert v.vt_anpr_detector_v17 is dmod.vt_anpr_detector_v17


@pytest.mark.parametrize(
    "args, kind, text",
    [
        (("V17_640p_fp32",), ValueError, "Invalid model: V17_640p_fp32"),
        (("640p_fp32.dat",), ValueError, "Invalid model: 640p_fp32.dat"),
        (("v17_v17_640p_fp32",), ValueError, "Invalid model: v17_v17_640p_fp32"),
        ((640,), TypeError, None),
        ((None,), TypeError, None),
        ((b"640p_fp32",), TypeError, None),
        (("640p_fp32", 5), TypeError, None),
        (("640p_fp32", "cpu", "0.3"), TypeError, "must be real number, not str"),
        (("640p_fp32", "cpu", 0.25, None), TypeError, "must be real number, not NoneType"),
    ],
)
def test_factory_refusals(home, args, kind, text):
    with pytest.raises(kind) as err:
        v.vt_anpr_detector_v17(*args)
    if text is not None:
        assert str(err.value) == text


def test_thresholds_are_32_bit(home):
    # 0.3 is stored as the 32-bit value, so a score of float32(0.3) passes; numpy scalars count.
    d = v.vt_anpr_detector_v17("640p_fp32", "cpu", np.float32(0.9))
    assert d.detector(np.zeros((1080, 1920, 3), np.uint8)) == EXAMPLE
    assert v.vt_anpr_detector_v17("640p_fp32", "cpu", 0.9000001).detector(np.zeros((10, 10, 3), np.uint8)) == []


def test_base_class_cannot_load(home):
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv17\)$"):
        dmod.vt_anpr_detector_v17_base("640p", "cpu")


def test_absent_backend_resolves_to_cpu_and_cuda_falls_back(home):
    assert v.vt_anpr_detector_v17("640p_fp32", None).backend == "cpu"
    image = np.zeros((1080, 1920, 3), np.uint8)
    # Whatever this runtime lists, the detector answers; a listed accelerator that cannot start
    # leaves the work to the CPU provider.
    auto = v.vt_anpr_detector_v17("640p_fp32")
    assert auto.backend in ("cpu", "cuda", "dml")
    assert auto.detector(image) == EXAMPLE


def test_bad_images_raise(home):
    d = v.vt_anpr_detector_v17("640p_fp32", "cpu")
    for bad in (np.zeros((10, 10), np.uint8), np.zeros((10, 10, 4), np.uint8), np.zeros((10, 10, 3), np.float32)):
        with pytest.raises(ValueError):
            d.detector(bad)


def test_verbose_lines(home, capfd, monkeypatch):
    monkeypatch.setenv("VANTORIA_VERBOSE", "1")
    v.vt_anpr_detector_v17("640p_fp32", "cpu", 0.25, 1)
    lines = capfd.readouterr().out.splitlines()
    tag, reset = "\x1b[92m[DETECTOR-V17] ", "\x1b[0m"
    assert all(line.startswith(tag) and line.endswith(reset) for line in lines), lines
    messages = [line[len(tag):-len(reset)] for line in lines]
    assert messages[:7] == [
        "Initializing Vantoria ANPR Detector v17",
        "Model: 640p_fp32",
        "Backend: CPU",
        "Precision: fp32",
        "Confidence threshold: 0.25",
        "IoU threshold: 1",
        "Downloading model: 640p_fp32",
    ]
    assert messages[7].startswith("Model downloaded in ") and messages[7].endswith(" seconds")
    assert messages[8] == "Initializing CPU backend..."
    assert messages[9].startswith("Backend initialized in ")
    assert messages[10:] == ["Model ready for inference"]

    monkeypatch.setenv("VANTORIA_VERBOSE", "yes")
    v.vt_anpr_detector_v17("640p_fp32", "cpu")
    assert capfd.readouterr().out == ""
    monkeypatch.setenv("VANTORIA_VERBOSE", "99999999999")
    with pytest.raises(OverflowError):
        v.vt_anpr_detector_v17("640p_fp32", "cpu")


def test_threads_share_one_detector(home):
    d = v.vt_anpr_detector_v17("320p_fp32", "cpu")
    images = [np.full((60 + 7 * i, 90 + 11 * i, 3), (200 - 20 * i, 30 * i, 9 * i), np.uint8) for i in range(8)]
    expected = [d.detector(im) for im in images]
    with ThreadPoolExecutor(16) as pool:
        results = list(pool.map(lambda k: d.detector(images[k % 8]), range(128)))
    assert results == [expected[k % 8] for k in range(128)]


@pytest.mark.skipif(not hasattr(v, "vantoria_anpr_from_cv2"), reason="pipeline not built")
def test_pipeline_takes_the_native_detector(home):
    d = v.vt_anpr_detector_v17("640p_fp32", "cpu")
    out = v.vantoria_anpr_from_cv2(d, np.zeros((1080, 1920, 3), np.uint8))
    assert [(r["ltrb"], r["ltrb_conf"]) for r in out["results"]] == [([864, 513, 1056, 567], 89)]


@pytest.mark.parametrize("image", [
    np.zeros((64, 64, 3), np.float32),
    np.zeros((64, 64, 3), np.int64),
    np.zeros((64, 64, 3), np.uint16),
    np.zeros((64, 64), np.uint8),
    np.zeros((64, 64, 4), np.uint8),
    np.zeros((3, 64, 64), np.uint8),
], ids=["float32", "int64", "uint16", "grey", "four-channel", "chw"])
def test_pipeline_refuses_what_the_detector_refuses(home, image):
    d = v.vt_anpr_detector_v17("640p_fp32", "cpu")
    with pytest.raises(Exception) as direct:
        d.detector(image)
    for call in (lambda: v.vantoria_anpr_from_cv2(d, image), lambda: v.vantoria_anpr_from_cv2(d, None, image)):
        with pytest.raises(type(direct.value)) as through:
            call()
        assert str(through.value) == str(direct.value)
