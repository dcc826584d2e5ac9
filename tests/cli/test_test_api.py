"""cmd_test_api called from Python against an HTTPS stand-in of the cloud recognition API."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from https_server import HttpsServer  # noqa: E402

PATH = "/Prod/vantoria_anpr"
CALL = textwrap.dedent("""
    import sys, types
    from vantoria_anpr import vantoria_anpr_cli
    vantoria_anpr_cli.cmd_test_api(types.SimpleNamespace(**eval(sys.argv[1])))
""")


def call(record, env):
    full = {k: v for k, v in os.environ.items() if not k.startswith("VANTORIA_ANPR_TEST_API")}
    full.update(env)
    r = subprocess.run([sys.executable, "-c", CALL, repr(record)], env=full, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout.decode()


@pytest.fixture
def service():
    with HttpsServer() as server:
        seen = []

        def answer(status, body):
            def handler(h):
                seen.append(dict(h.headers))  # the body was read before the handler runs
                data = json.dumps(body).encode()
                h.send_response(status)
                h.send_header("Content-Type", "application/json")
                h.send_header("Content-Length", str(len(data)))
                h.send_header("Connection", "close")
                h.close_connection = True
                h.end_headers()
                h.wfile.write(data)
            server.handle(PATH, handler)

        server.answer = answer
        server.seen = seen
        server.env = {"VANTORIA_ANPR_TEST_API_URL": server.base_url + PATH, "VANTORIA_ANPR_TEST_API_KEY": "k" * 41,
                      "VANTORIA_ANPR_TEST_API_USER": "tester", "VANTORIA_ANPR_CA_BUNDLE": server.ca_bundle_path}
        yield server


def record(inputs, **kw):
    base = dict(input=inputs, detector="v14_small_640p_fp32", ocr="v15_small_fp32", region=None, json=None)
    base.update(kw)
    return base


def test_worked_example_headers_and_results_file(tmp_path, service):
    image = tmp_path / "car.jpg"
    image.write_bytes(b"\xff\xd8 not decoded")
    service.answer(200, {"results": [{"ocr": "ABC123", "ocr_conf": 97}, {"ocr": "XY45", "ocr_conf": 88}],
                         "ltrb_proc_sec": 0.12, "ocr_proc_sec": 0.05, "usage": 41, "day_max": 1000})
    out_json = tmp_path / "out.json"
    out = call(record([str(image), str(tmp_path / "missing.jpg")], region="germany", json=str(out_json)), service.env)
    assert out == (f"car.jpg: ABC123 (97%) XY45 (88%) [0.17s]\n  API: 42/1000\n"
                   f"Error: {tmp_path / 'missing.jpg'} is not a valid image file\n\nResults saved to: {out_json}\n")
    headers = service.seen[0]
    assert headers["Content-Length"] == str(image.stat().st_size)
    assert [headers[k] for k in ("Content-Type", "x-api-key", "user-id", "detector_model_version",
                                 "ocr_model_version", "region")] == [
        "image/jpeg", "k" * 41, "tester", "v14_small_640p_fp32", "v15_small_fp32", "eup"]
    saved = json.loads(out_json.read_text())
    assert saved[0]["file"] == str(image) and saved[0]["result"]["usage"] == 41
    assert out_json.read_text().startswith('[\n  {\n    "file"')


def test_limit_reached_and_too_large(tmp_path, service):
    small, big = tmp_path / "a.png", tmp_path / "b.jpg"
    small.write_bytes(b"x")
    big.write_bytes(b"x" * 6_000_000)
    service.answer(403, {"message": "Usage limit exceeded", "usage": 1000, "day_max": 1000})
    out = call(record([str(small), str(big)], json=str(tmp_path / "r.json")), service.env)
    assert out == ("a.png: Error: 403\n (Daily limit reached)\n\nAPI Usage: 1000/1000 requests today (0 remaining)\n"
                   "b.jpg: Error: File b.jpg is too large (5.7MB). Maximum size is 5MB.\n")
    assert len(service.seen) == 1 and not (tmp_path / "r.json").exists()


@pytest.mark.parametrize("rec, env_change, expected", [
    (record([]), {}, "Error: No input files specified.\n"),
    (record(["a.jpg"], detector="v14_small_320p_fp32"), {}, "❌ Error: test-api doesn't support 'v14_small_320p_fp32'\n"),
    (record(["a.jpg"], ocr="v15_small_int8"), {}, "❌ Error: test-api doesn't support 'v15_small_int8'\n"),
    (record(["a.jpg"]), {"VANTORIA_ANPR_TEST_API_USER": ""},
     "Error: set VANTORIA_ANPR_TEST_API_URL, VANTORIA_ANPR_TEST_API_KEY and VANTORIA_ANPR_TEST_API_USER first.\n"),
    (record(["a.jpg"]), {"VANTORIA_ANPR_TEST_API_URL": "http://127.0.0.1:9/Prod/vantoria_anpr"},
     "Error: VANTORIA_ANPR_TEST_API_URL must be an https:// address.\n"),
    (dict(list_models=True, input=["a.jpg"]), {}, "Vantoria ANPR SDK - Available Models\n"),
])
def test_refusals_send_nothing(tmp_path, service, rec, env_change, expected):
    (tmp_path / "a.jpg").write_bytes(b"x")
    out = call(rec, {**service.env, **env_change})
    assert out.startswith(expected)
    assert service.seen == []


def test_connection_failures(tmp_path, service):
    image = tmp_path / "a.jpg"
    image.write_bytes(b"x")
    untrusted = {**service.env, "VANTORIA_ANPR_CA_BUNDLE": ""}
    assert call(record([str(image)]), untrusted).startswith("a.jpg: Error: Failed to connect to API (")
    assert call(record([str(image)], region="atlantis"), service.env).startswith(
        "a.jpg: Error: Unsupported region 'atlantis'.")
