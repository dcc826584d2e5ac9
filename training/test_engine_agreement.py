"""The training's post-processing against the built engine's, on generated model outputs.

Each case becomes a constant-output model placed in a temporary data home; the engine runs it
and the training's own functions decode the same numbers. Skipped when the module is not built.
"""
import hashlib
import json
import os
import sys

import numpy as np
import pytest

v = pytest.importorskip("vantoria_anpr")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import models_detector  # noqa: E402
import models_reader  # noqa: E402
from evaluate import decode  # noqa: E402
from train_detector import rows_to_boxes  # noqa: E402


def _install(home, files):
    """Writes the data home's model files with the manifest that vouches for them."""
    folder = home / "models" / "v17"
    folder.mkdir(parents=True, exist_ok=True)
    manifest = {}
    for name, data in files.items():
        (folder / name).write_bytes(data)
        manifest[name] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "gen": 1}
    (folder / "manifest.json").write_text(json.dumps(manifest))


def _model_bytes(model):
    model.ir_version = models_detector.IR_VERSION
    return model.SerializeToString()


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("VANTORIA_ANPR_HOME", str(tmp_path))
    monkeypatch.setenv("VANTORIA_ANPR_STORE_URL", "https://127.0.0.1:9/data/v17/")
    monkeypatch.delenv("VANTORIA_VERBOSE", raising=False)
    return tmp_path


def _detector_rows(seed):
    """Random rows, plus the cases that part the two ways: score ties, a row exactly at the
    threshold, boxes cut by the image edge and one wholly outside it."""
    rng = np.random.default_rng(seed)
    n = 40
    rows = np.stack([rng.uniform(-0.1, 1.1, n), rng.uniform(-0.1, 1.1, n), rng.uniform(0.01, 0.4, n),
                     rng.uniform(0.01, 0.3, n), rng.uniform(0.0, 1.0, n)], 1)
    special = [
        [0.30, 0.30, 0.10, 0.05, 0.70],
        [0.31, 0.30, 0.10, 0.05, 0.70],  # a tie with the row above, which comes first
        [0.60, 0.60, 0.10, 0.05, 0.25],  # at the threshold: kept
        [0.02, 0.98, 0.20, 0.10, 0.80],  # cut by two edges
        [1.30, 0.50, 0.10, 0.05, 0.95],  # wholly outside: nothing left of it
    ]
    return np.concatenate([rows, special]).astype(np.float32)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_detector_boxes_agree(home, seed):
    rows = _detector_rows(seed)
    _install(home, {"vantoria_anpr_d_v17_640p_fp32.dat": _model_bytes(models_detector._const_model(640, rows[None]))})
    width, height = 1280, 720
    engine = v.vt_anpr_detector_v17("640p_fp32", backend="cpu").detector(np.zeros((height, width, 3), np.uint8))

    boxes, scores = rows_to_boxes(rows)
    assert len(engine) == len(boxes)
    np.testing.assert_allclose([p["bbox"] for p in engine], boxes * [width, height, width, height], atol=1e-2)
    np.testing.assert_array_equal([p["score"] for p in engine], scores)


def _reader_logits(seed, positions, classes):
    """Spread logits with close runners-up, so the region mask often changes the winner; the
    stop (index 3) wins somewhere in most cases."""
    rng = np.random.default_rng(seed)
    logits = rng.normal(0.0, 2.0, (positions, classes))
    stop = rng.integers(1, positions + 2)
    if stop < positions:
        logits[stop, 3] = logits[stop].max() + 3.0
    return logits.astype(np.float32)


@pytest.mark.parametrize("token, mapping", [("univ", None), ("eude", "de"), ("eufr", "fr")])
def test_reader_texts_agree(home, token, mapping):
    vocab, mappings = models_reader.VOCAB, models_reader.MAPPINGS
    allowed = None if mapping is None else mappings[mapping]
    crop = np.full((40, 120, 3), 128, np.uint8)
    for seed in range(8):
        logits = _reader_logits(seed, 8, len(vocab))
        model = models_reader._graph_with_const("agreement", logits)
        config = json.dumps(models_reader._config(vocab, mappings, len(logits))).encode()
        _install(home, {"vantoria_anpr_r_v17_fp32.dat": _model_bytes(model),
                        "vantoria_anpr_r_v17_fp32_config.dat": config})
        text, confidence = v.vt_anpr_ocr_v17("fp32", token, "cpu").predict(crop)
        want_text, want_confidence = decode(logits, vocab, allowed)
        assert text == want_text, seed
        # numpy's single-precision exp may differ from the engine's in the last place.
        assert abs(confidence - want_confidence) <= 1, seed
