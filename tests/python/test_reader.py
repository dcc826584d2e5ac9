import hashlib
import json
import os
import warnings

import numpy as np
import pytest
from PIL import Image

import vantoria_anpr
from vantoria_anpr import vantoria_anpr_r_v17 as r17
from vantoria_anpr import vantoria_anpr_r_wrapper as wrapper

MODELS = os.environ.get("VT_TEST_MODELS", "")
AVAILABLE = "['eu', 'eude', 'eufr', 'southamerica', 'uk', 'ukgg', 'ukuk', 'univ']"


def _read(name):
    with open(os.path.join(MODELS, name), "rb") as f:
        return f.read()


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A data home whose model folder holds reader files vouched for by its manifest."""
    monkeypatch.setenv("VANTORIA_ANPR_HOME", str(tmp_path))
    monkeypatch.setenv("VANTORIA_ANPR_STORE_URL", "https://127.0.0.1:9/data/v17/")
    monkeypatch.delenv("VANTORIA_VERBOSE", raising=False)
    folder = tmp_path / "models" / "v17"
    folder.mkdir(parents=True)

    def install(model, config, name="fp32"):
        model_bytes = _read(model) if isinstance(model, str) else model
        config_bytes = _read(config) if isinstance(config, str) else config
        files = {
            "vantoria_anpr_r_v17_%s.dat" % name: model_bytes,
            "vantoria_anpr_r_v17_%s_config.dat" % name: config_bytes,
        }
        manifest_path = folder / "manifest.json"
        manifest = json.loads(manifest_path.read_text()) if manifest_path.exists() else {}
        for file_name, data in files.items():
            (folder / file_name).write_bytes(data)
            manifest[file_name] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "gen": 1}
        manifest_path.write_text(json.dumps(manifest))

    return install


def solid(h, w, bgr):
    img = np.zeros((h, w, 3), np.uint8)
    img[:, :] = bgr
    return img


def test_module_layout():
    assert r17.__all__ == ["vt_anpr_ocr_v17"]
    assert wrapper.__all__ == ["vt_anpr_ocr"]
    assert vantoria_anpr.vt_anpr_ocr_v17 is r17.vt_anpr_ocr_v17
    assert vantoria_anpr.vt_anpr_ocr is wrapper.vt_anpr_ocr
    public = {n for n in dir(r17.vt_anpr_ocr_v17_base) if not n.startswith("_")}
    assert public == {"predict", "set_region", "current_region", "available_regions"}
    assert r17._normalize_region_token(" Europe+ ") == "europeplus"
    assert r17._normalize_national_mappings({"gb": [3], "gg": [8, 2]}) == {"ukuk": [3], "ukgg": [8, 2], "uk": [2, 3, 8]}


def test_reads_per_region(home):
    home("reader_const.onnx", "reader_config.json")
    reader = vantoria_anpr.vt_anpr_ocr_v17("fp32", "Germany")
    assert type(reader).__name__ == "vt_anpr_ocr_v17_base"
    assert reader.current_region == "eude"
    img = solid(20, 60, (10, 20, 30))
    assert reader.predict(img) == ("AB12", 92)
    assert reader.predict([img]) == [("AB12", 92)]
    assert reader.predict([]) == []
    assert reader.predict(Image.fromarray(img)) == ("AB12", 92)
    assert reader.predict(img[::2, ::3]) == ("AB12", 92)  # a strided view
    reader.set_region("univ")
    assert reader.predict(img) == ("AB12", 33)
    reader.set_region("fr")
    assert (reader.current_region, reader.predict(img)) == ("eufr", ("CD34", 24))
    assert reader.available_regions == AVAILABLE.strip("[]").replace("'", "").split(", ")
    with pytest.raises(AttributeError):
        reader.current_region = "univ"
    with pytest.raises(AttributeError):
        reader.available_regions = []


def test_product_nearest_057_gives_56(home):
    home("reader_057.onnx", "reader_config_057.json")
    assert vantoria_anpr.vt_anpr_ocr_v17("fp32", "univ").predict(solid(8, 8, 0)) == ("A", 56)


def test_batch_in_order(home):
    home("reader_affine.onnx", "reader_config_affine.json")
    reader = vantoria_anpr.vt_anpr_ocr_v17("fp32", "univ")
    red, blue = solid(24, 80, (0, 0, 255)), solid(40, 40, (255, 0, 0))
    pairs = reader.predict([red, blue])
    assert [p[0] for p in pairs] == ["R", "B"]
    assert [p[0] for p in reader.predict([blue, red, blue])] == ["B", "R", "B"]


def test_bad_inputs(home):
    home("reader_const.onnx", "reader_config.json")
    reader = vantoria_anpr.vt_anpr_ocr_v17("fp32", "univ")
    img = solid(4, 4, 0)
    with pytest.raises(TypeError):
        reader.predict([img, Image.fromarray(img)])
    with pytest.raises(ValueError):
        reader.predict(np.zeros((4, 4), np.uint8))
    with pytest.raises(ValueError):
        reader.predict(np.zeros((4, 4, 4), np.uint8))
    with pytest.raises(TypeError):
        reader.predict(np.zeros((4, 4, 3), np.float32))
    with pytest.raises(TypeError):
        reader.predict(5)  # becomes a 0-d integer array

    class Unconvertible:
        def __array__(self):
            raise RuntimeError("no")

    with pytest.raises(ValueError, match="^Invalid input$"):
        reader.predict(Unconvertible())
    assert reader.predict(img) == ("AB12", 33)


def test_unknown_region_warns_and_falls_back(home):
    home("reader_const.onnx", "reader_config.json")
    reader = vantoria_anpr.vt_anpr_ocr_v17("fp32", "de")
    with pytest.warns(UserWarning) as record:
        reader.set_region("Atlantis")
    assert [str(w.message) for w in record] == [
        "[OCR-V17] Region 'Atlantis' (resolved: 'atlantis') not available in this model. "
        "Falling back to 'univ' (all 12 chars). Available: " + AVAILABLE
    ]
    assert reader.current_region == "univ"
    with pytest.warns(UserWarning, match=r"^\[OCR-V17\] Region 'eupl' \(resolved: 'eupl'\)"):
        assert vantoria_anpr.vt_anpr_ocr_v17("fp32", "Poland").current_region == "univ"


def test_warning_as_error_keeps_the_region(home):
    home("reader_const.onnx", "reader_config.json")
    reader = vantoria_anpr.vt_anpr_ocr_v17("fp32", "de")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            reader.set_region("nowhere")
    assert reader.current_region == "eude"


@pytest.mark.parametrize("value", [None, 5, b"de"])
def test_set_region_refuses_non_text(home, value):
    home("reader_const.onnx", "reader_config.json")
    reader = vantoria_anpr.vt_anpr_ocr_v17("fp32", "de")
    with pytest.raises(TypeError):
        reader.set_region(value)
    assert reader.current_region == "eude"


@pytest.mark.parametrize("args", [(5, "de"), ("fp32", None), ("fp32", "de", b"cpu")])
def test_constructor_refuses_non_text(args):
    with pytest.raises(TypeError):
        r17.vt_anpr_ocr_v17_base(*args)
    with pytest.raises(TypeError):
        vantoria_anpr.vt_anpr_ocr_v17(*args)


def test_verbose_lines(home, monkeypatch, capsys):
    home("reader_const.onnx", "reader_config.json")
    monkeypatch.setenv("VANTORIA_VERBOSE", "1")
    vantoria_anpr.vt_anpr_ocr_v17("fp32", "Germany", "cpu")
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "\x1b[96m[OCR-V17] Initializing Vantoria ANPR OCR V17 (2026)\x1b[0m"
    assert lines[5] == "\x1b[96m[OCR-V17] Region set to: eude (6 chars)\x1b[0m"
    assert lines[7] == "\x1b[96m[OCR-V17] Backend: cpu, Provider: CPUExecutionProvider\x1b[0m"
    assert len(lines) == 9
    monkeypatch.setenv("VANTORIA_VERBOSE", "123456789012")
    with pytest.raises(OverflowError):
        vantoria_anpr.vt_anpr_ocr_v17("fp32", "de")
    r17.print_ocr_v17("hello")
    assert capsys.readouterr().out == "\x1b[96m[OCR-V17] hello\x1b[0m\n"


def test_configuration_failures(home):
    cases = json.loads(_read("reader_config_cases.json"))
    for case in cases:
        home("reader_const.onnx", case["file"])
        with pytest.raises(RuntimeError) as info:
            vantoria_anpr.vt_anpr_ocr_v17("fp32", "de")
        if case["expect"] == "json-error":
            assert str(info.value).startswith("[json.exception.parse_error"), case["file"]
        else:
            assert str(info.value) == case["expect"], case["file"]
        assert info.value.__cause__ is None


def test_model_names_checked_before_any_fetch(home):
    for name in ("FP32", "v17_v17_fp32"):
        with pytest.raises(ValueError, match="^Invalid model: %s$" % name):
            vantoria_anpr.vt_anpr_ocr_v17(name, "de")


def test_factory_by_version(home):
    home("reader_const.onnx", "reader_config.json")
    for version in ("V17", "17", "", None):
        assert vantoria_anpr.vt_anpr_ocr("fp32", "de", version).current_region == "eude"
    assert vantoria_anpr.vt_anpr_ocr("fp32", "de", backend="cpu").current_region == "eude"
    for version in ("latest", "V18", " v17"):
        with pytest.raises(ValueError) as info:
            vantoria_anpr.vt_anpr_ocr("fp32", "de", version)
        assert str(info.value) == "Invalid version: %s. Use 'v17'" % version
    for version in ("v14", "14", "v15", "15", "v16", "16"):
        with pytest.raises(ValueError, match="v14, v15 and v16"):
            vantoria_anpr.vt_anpr_ocr("no-such-model", "de", version)
    with pytest.raises(TypeError):
        vantoria_anpr.vt_anpr_ocr("fp32", "de", 17)


def test_decode_matches_single_precision_reference(home, tmp_path):
    """Random scores over many classes (pairwise sums past 8 and 128 items) decode exactly as the
    single-precision reference does, masked and unmasked."""
    import sys

    import onnx

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
    import models_reader

    rng = np.random.default_rng(11)
    classes, positions = 300, 5
    vocab = ["<pad>", "<s>", "<unk>", "</s>"] + ["c%d" % i for i in range(classes - 4)]
    for trial in range(6):
        logits = rng.standard_normal((positions, classes)).astype(np.float32)
        allowed = sorted(set(rng.choice(classes, size=40, replace=False).tolist()) | {3})
        # A clear winner per position keeps the product well above 0, so the integer confidence
        # shows any difference in the arithmetic; the winner is sometimes allowed, sometimes a skip.
        for t in range(positions):
            winner = allowed[(trial + t) % len(allowed)] if t % 2 else int(rng.integers(0, classes))
            logits[t, winner] += np.float32(9 + trial * 0.37)
        model = models_reader._graph_with_const("reader_random", logits)
        model.ir_version = models_reader.IR_VERSION
        config = {"vocab": vocab, "national_mappings": {"de": allowed}, "mean": [0.5] * 3, "std": [0.5] * 3,
                  "input_size": [models_reader.H, models_reader.W], "max_seq_length": positions}
        home(model.SerializeToString(), json.dumps(config).encode())
        reader = vantoria_anpr.vt_anpr_ocr_v17("fp32", "de")
        img = solid(10, 30, (1, 2, 3))
        assert reader.predict(img) == models_reader.reference_decode(logits, allowed, vocab), trial
        reader.set_region("univ")
        assert reader.predict(img) == models_reader.reference_decode(logits, range(len(vocab)), vocab), trial


def test_pipeline_uses_the_reader_natively(home):
    home("reader_const.onnx", "reader_config.json")
    reader = vantoria_anpr.vt_anpr_ocr_v17("fp32", "de")

    class Detector:
        def detector(self, image):
            return [{"bbox": [10, 5, 70, 25], "score": 0.9}]

    frame = solid(40, 100, (3, 2, 1))
    out = vantoria_anpr.vantoria_anpr_from_cv2(Detector(), reader, frame)
    assert [(p["ocr"], p["ocr_conf"]) for p in out["results"]] == [("AB12", 92)]
