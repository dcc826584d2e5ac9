import hashlib
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from https_server import HttpsServer  # noqa: E402

import vantoria_anpr  # noqa: E402
import vantoria_anpr.vantoria_anpr_p as p  # noqa: E402

MODEL = "vantoria_anpr_r_v17_fp32.dat"
CONFIG = "vantoria_anpr_r_v17_fp32_config.dat"
DETECTOR = "vantoria_anpr_d_v17_320p_fp32.dat"
MODEL_BYTES = bytes((i * 31 + 1) & 0xFF for i in range(3 * 1048576))
CONFIG_BYTES = b'{"vocab": ["<pad>"]}'
DETECTOR_BYTES = bytes((i * 7) & 0xFF for i in range(5000))


@pytest.fixture(scope="module")
def server():
    with HttpsServer() as s:
        yield s


@pytest.fixture
def store(server, tmp_path, monkeypatch):
    """An empty data home with a manifest, and a store serving the three files."""
    home = tmp_path / "home"
    folder = home / "models" / "v17"
    folder.mkdir(parents=True)
    files = {MODEL: MODEL_BYTES, CONFIG: CONFIG_BYTES, DETECTOR: DETECTOR_BYTES}
    manifest = {
        name: {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "gen": 5, "query": "sig=x"}
        for name, data in files.items()
    }
    (folder / "manifest.json").write_text(json.dumps(manifest))
    for name, data in files.items():
        server.route(f"/data/v17/g5/{name}", body=data)
    monkeypatch.setenv("VANTORIA_ANPR_HOME", str(home))
    monkeypatch.setenv("VANTORIA_ANPR_STORE_URL", server.base_url + "/data/v17/")
    monkeypatch.setenv("VANTORIA_ANPR_CA_BUNDLE", server.ca_bundle_path)
    return folder


def hits(server, name):
    return server.hits(f"/data/v17/g5/{name}")


def leftovers(folder):
    return [f for f in os.listdir(folder) if ".part" in f]


def test_reader_pair_is_fetched_once_with_its_progress_line(server, store, capsys):
    before = hits(server, MODEL), hits(server, CONFIG)
    paths = p.download_anpr_ocr_v17_model("v17_fp32.dat")
    assert paths == [str(store / MODEL), str(store / CONFIG)]
    assert open(paths[0], "rb").read() == MODEL_BYTES
    out = capsys.readouterr().out
    assert out == (
        f"\r{MODEL}: 1.0/3.0 MB (33%)\r{MODEL}: 2.0/3.0 MB (66%)\r{MODEL}: 3.0/3.0 MB (100%)\n"
        f"\r{CONFIG}: 0.0/0.0 MB (100%)\n"
    )
    assert p.download_anpr_ocr_v17_model("fp32") == paths
    assert capsys.readouterr().out == ""
    assert (hits(server, MODEL), hits(server, CONFIG)) == (before[0] + 1, before[1] + 1)
    assert leftovers(store) == []


COULD_NOT = f"Could not download {DETECTOR}. Check the internet connection and run again."
ALTERED = f"The download of {DETECTOR} was incomplete or altered. Run again."
CHANGED = DETECTOR_BYTES[:100] + bytes([DETECTOR_BYTES[100] ^ 1]) + DETECTOR_BYTES[101:]


@pytest.mark.parametrize(
    "route, message",
    [
        (dict(status=302, headers={"Location": "http://127.0.0.1:1/x.dat"}), COULD_NOT),
        (dict(status=404, body=b"missing"), COULD_NOT),
        (dict(body=DETECTOR_BYTES[:-1]), ALTERED),
        (dict(body=DETECTOR_BYTES + b"x"), ALTERED),
        (dict(body=CHANGED), ALTERED),
    ],
    ids=["redirect-to-http", "404", "one-byte-short", "one-byte-long", "one-byte-altered"],
)
def test_failed_transfer_keeps_the_earlier_file(server, store, capsys, route, message):
    earlier = b"an earlier file that no longer matches"
    (store / DETECTOR).write_bytes(earlier)
    server.route(f"/data/v17/g5/{DETECTOR}", **route)
    with pytest.raises(ValueError) as info:
        p.download_anpr_detector_v17_model("320p_fp32")
    assert type(info.value) is ValueError
    assert str(info.value) == message
    assert info.value.__cause__ is None
    assert (store / DETECTOR).read_bytes() == earlier
    assert leftovers(store) == []
    out = capsys.readouterr().out
    assert (out != "") == (message == ALTERED)
    server.route(f"/data/v17/g5/{DETECTOR}", body=DETECTOR_BYTES)


def test_only_the_missing_reader_file_is_fetched(server, store):
    (store / MODEL).write_bytes(MODEL_BYTES)
    before = hits(server, MODEL), hits(server, CONFIG)
    p.download_anpr_ocr_v17_model("fp32")
    assert (hits(server, MODEL), hits(server, CONFIG)) == (before[0], before[1] + 1)


@pytest.mark.parametrize(
    "function, name, choices",
    [
        ("download_anpr_detector_v17_model", "V17_640p_fp32", "320p_fp32, 640p_fp32"),
        ("download_anpr_detector_v17_model", "640p_trt_fp16", "320p_fp32, 640p_fp32"),
        ("download_anpr_detector_v17_model", " 640p_fp32", "320p_fp32, 640p_fp32"),
        ("download_anpr_detector_v17_model", "fp32", "320p_fp32, 640p_fp32"),
        ("download_anpr_ocr_v17_model", "v17_fp16.dat", "fp32, int8"),
        ("download_anpr_ocr_v17_model", "", "fp32, int8"),
    ],
)
def test_refused_names_repeat_what_was_given(store, function, name, choices):
    with pytest.raises(ValueError, match=None) as info:
        getattr(p, function)(name)
    assert str(info.value) == f"Unknown V17 model: {name}. Use one of: {choices}"


def test_unusable_record_gives_the_fixed_message_with_the_cause(store):
    # The data home's manifest is asked first; a record it cannot use fails the call.
    bad = {"size": "many", "sha256": "0" * 64, "gen": 1}
    names = ["vantoria_anpr_r_v17_int8.dat", "vantoria_anpr_r_v17_int8_config.dat", "vantoria_anpr_d_v17_640p_fp32.dat"]
    (store / "manifest.json").write_text(json.dumps({n: bad for n in names}))
    with pytest.raises(ValueError) as info:
        p.download_anpr_ocr_v17_model("int8")
    assert str(info.value) == "Download failed (daomv17): vantoria_anpr_r_v17_int8.dat: invalid literal for int() with base 10: 'many'"
    with pytest.raises(ValueError) as info:
        p.download_anpr_detector_v17_model("v17_640p_fp32.dat")
    assert str(info.value) == "Download failed (dadmv17): vantoria_anpr_d_v17_640p_fp32.dat: invalid literal for int() with base 10: 'many'"


def test_data_home_whose_name_is_not_utf8(store, tmp_path, monkeypatch):
    home = os.fsdecode(bytes(tmp_path) + b"/h\xff")
    folder = os.path.join(home, "models", "v17")
    os.makedirs(folder)
    monkeypatch.setenv("VANTORIA_ANPR_HOME", home)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        f.write("{not json")
    with pytest.raises(ValueError) as info:
        p.download_anpr_detector_v17_model("320p_fp32")
    assert type(info.value) is ValueError
    assert str(info.value).startswith(f"Download failed (dadmv17): damaged model manifest '{folder}/manifest.json': ")
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        f.write((store / "manifest.json").read_text())
    assert p.download_anpr_detector_v17_model("320p_fp32") == os.path.join(folder, DETECTOR)
    assert p.download_anpr_ocr_v17_model("fp32") == [os.path.join(folder, MODEL), os.path.join(folder, CONFIG)]


REMOVED = [
    "download_anpr_detector_model",
    "download_anpr_ocr_model",
    "download_anpr_detector_v14_model",
    "download_anpr_ocr_v14_model",
    "download_anpr_ocr_v15_model",
    "download_anpr_detector_v16_model",
    "download_anpr_ocr_v16_model",
]


@pytest.mark.parametrize("name", REMOVED)
def test_removed_functions_refuse_any_arguments(name):
    f = getattr(p, name)
    messages = set()
    for args, kwargs in [((), {}), (("640p_fp32", 1), {}), ((), {"model_name": "fp32", "x": None})]:
        with pytest.raises(ValueError) as info:
            f(*args, **kwargs)
        messages.add(str(info.value))
    assert len(messages) == 1
    text = messages.pop()
    assert "v14" in text and "v16" in text and "4.0" in text and "v17" in text


def test_public_names_at_the_package_root(server, monkeypatch):
    assert p.__all__[:2] == ["download_anpr_detector_v17_model", "download_anpr_ocr_v17_model"]
    for name in p.__all__:
        assert getattr(vantoria_anpr, name) is getattr(p, name)
    monkeypatch.setenv("VANTORIA_ANPR_STORE_URL", server.base_url + "/data/v17/")
    assert p.V17_STORE_BASE_URL == server.base_url + "/data/v17/"
