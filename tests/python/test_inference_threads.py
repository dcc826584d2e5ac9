"""The factories' intra_op_threads keyword and the VANTORIA_ANPR_INTRA_OP_THREADS setting."""

import hashlib
import json
import os
import shutil

import numpy as np
import pytest

import vantoria_anpr as v
from vantoria_anpr import vantoria_anpr_r_wrapper as wrapper

MODELS = os.environ.get("VT_TEST_MODELS", "")


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A data home holding the stand-in detector and reader, vouched for by its manifest."""
    monkeypatch.setenv("VANTORIA_ANPR_HOME", str(tmp_path))
    monkeypatch.setenv("VANTORIA_ANPR_STORE_URL", "https://127.0.0.1:9/data/v17/")
    monkeypatch.delenv("VANTORIA_VERBOSE", raising=False)
    monkeypatch.delenv("VANTORIA_ANPR_INTRA_OP_THREADS", raising=False)
    folder = tmp_path / "models" / "v17"
    folder.mkdir(parents=True)
    manifest = {}
    for name, source in {"vantoria_anpr_d_v17_640p_fp32.dat": "det_const_example_640.onnx",
                         "vantoria_anpr_r_v17_fp32.dat": "reader_affine.onnx",
                         "vantoria_anpr_r_v17_fp32_config.dat": "reader_config_affine.json"}.items():
        shutil.copyfile(os.path.join(MODELS, source), folder / name)
        data = (folder / name).read_bytes()
        manifest[name] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "gen": 1}
    (folder / "manifest.json").write_text(json.dumps(manifest))
    return tmp_path


FACTORIES = {
    "detector": lambda **kw: v.vt_anpr_detector_v17("640p_fp32", "cpu", **kw),
    "reader": lambda **kw: v.vt_anpr_ocr_v17("fp32", "univ", "cpu", **kw),
    "reader by version": lambda **kw: wrapper.vt_anpr_ocr("fp32", "univ", "v17", "cpu", **kw),
}


def _works(obj):
    image = np.zeros((64, 200, 3), np.uint8)
    if hasattr(obj, "detector"):
        obj.detector(image)
    else:
        obj.predict(image)


@pytest.mark.parametrize("factory", FACTORIES)
def test_thread_keyword(home, factory):
    make = FACTORIES[factory]
    for threads in (None, 1, 3):
        _works(make(intra_op_threads=threads))
    for bad, error in ((0, ValueError), (-2, ValueError), (5000, ValueError), (2 ** 70, ValueError),
                       ("2", TypeError), (True, TypeError), (1.0, TypeError)):
        with pytest.raises(error, match="intra_op_threads"):
            make(intra_op_threads=bad)
    with pytest.raises(TypeError):
        make(1)  # keyword only: no positional slot is taken from existing callers


@pytest.mark.parametrize("factory", FACTORIES)
def test_environment_setting(home, factory, monkeypatch):
    make = FACTORIES[factory]
    monkeypatch.setenv("VANTORIA_ANPR_INTRA_OP_THREADS", "2")
    _works(make())
    monkeypatch.setenv("VANTORIA_ANPR_INTRA_OP_THREADS", "lots")
    with pytest.raises(RuntimeError, match="VANTORIA_ANPR_INTRA_OP_THREADS must be a whole number"):
        make()
    _works(make(intra_op_threads=1))  # an explicit count needs no setting
