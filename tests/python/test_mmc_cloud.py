"""The cloud enrichment client against local HTTPS stand-ins of the service."""

import http.server
import io
import json
import os
import shutil
import ssl
import sys
import tempfile
import threading
import time

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import https_server  # noqa: E402
from https_server import HttpsServer  # noqa: E402

import vantoria_anpr  # noqa: E402
from vantoria_anpr import vantoria_anpr_mmc as mmc  # noqa: E402

PATH = "/v1/mmc/anpr"
HEADER = "X-Test-Secret"
ITEMS = [{"ocr": "AB1", "ltrb": [0.1, 0.1, 0.2, 0.2]}]


class RawService:
    """Keeps every upload's exact path, headers and body bytes, and answers as scripted."""

    def __init__(self):
        self._dir = tempfile.mkdtemp(prefix="vt-mmc-")
        https_server._make_certificates(self._dir)
        self.ca_bundle_path = os.path.join(self._dir, "ca.pem")
        self.requests = []
        self.answer = (200, b'{"results": []}')
        self.extra_headers = []
        self.hold = 0.0  # seconds of silence before answering
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                outer.requests.append((self.path, list(self.headers.items()), body))
                if outer.hold:
                    time.sleep(outer.hold)
                status, answer = outer.answer
                self.send_response(status)
                for name, value in outer.extra_headers:
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                self.wfile.write(answer)

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self._dir, "server.pem"), os.path.join(self._dir, "server.key"))
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self.base_url = "https://127.0.0.1:%d" % self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        shutil.rmtree(self._dir, ignore_errors=True)


@pytest.fixture(scope="module")
def raw():
    s = RawService()
    yield s
    s.close()


@pytest.fixture(scope="module")
def server():
    with HttpsServer() as s:
        yield s


def _point_at(monkeypatch, base_url, ca_bundle, header=HEADER):
    monkeypatch.setenv("VANTORIA_ANPR_MMC_URL", base_url + PATH)
    monkeypatch.setenv("VANTORIA_ANPR_MMC_HEADER", header)
    monkeypatch.setenv("VANTORIA_ANPR_CA_BUNDLE", ca_bundle)


@pytest.fixture
def at_raw(raw, monkeypatch):
    _point_at(monkeypatch, raw.base_url, raw.ca_bundle_path)
    raw.requests.clear()
    raw.answer = (200, b'{"results": []}')
    raw.extra_headers = []
    raw.hold = 0.0
    return raw


@pytest.fixture
def at_server(server, monkeypatch):
    _point_at(monkeypatch, server.base_url, server.ca_bundle_path)
    return server


def _parts(content_type, body):
    """Image part of a multipart body split at the boundary that the header names."""
    boundary = content_type.split("boundary=", 1)[1].encode()
    chunks = body.split(b"--" + boundary)
    image = chunks[2].split(b"\r\n\r\n", 1)[1]
    return image[: -len(b"\r\n")]


def test_upload_body_byte_for_byte(at_raw):
    answer = {"results": [{"mmc_make": "Škoda"}, {"mmc_make": "BMW"}], "_client_sec": 42, "mmc_calls_today": 3}
    at_raw.answer = (200, json.dumps(answer).encode())
    img = b"\xff\xd8\r\n------B1700000000000\r\n\r\n--\x00\xff\xd9"
    items = [{"ocr": "AB1", "ltrb": [0.1, 0.1, 0.2, 0.2]}, {"ocr": "ÄÖ 9", "ltrb": [0.5, 0.25, 0.75, 1.0], "x": None}]
    client = vantoria_anpr.vt_anpr_mmc("Jörg Ü", "sig/+=", mmc_secret="s3cret")

    reply = client.enrich(img, items)

    (path, headers, body), = at_raw.requests
    assert path == PATH
    assert {k for k, _ in headers} == {"Host", "Accept", "Content-Length", "Content-Type", HEADER}
    content_type = dict(headers)["Content-Type"]
    assert content_type.startswith("multipart/form-data; boundary=----B")
    boundary = content_type.split("boundary=", 1)[1]
    assert boundary[5:].isdigit() and not boundary[5:].startswith("0")
    assert dict(headers)[HEADER] == "s3cret"

    user_json = json.dumps({"user_id": "Jörg Ü", "signature": "sig/+="})
    results_json = json.dumps({"results": items})
    expected = (
        ("--%s\r\n" % boundary
         + 'Content-Disposition: form-data; name="user"\r\n'
         + "Content-Type: application/json\r\n\r\n"
         + user_json + "\r\n"
         + "--%s\r\n" % boundary
         + 'Content-Disposition: form-data; name="image"; filename="i.jpg"\r\n'
         + "Content-Type: image/jpeg\r\n\r\n").encode()
        + img
        + ("\r\n--%s\r\n" % boundary
           + 'Content-Disposition: form-data; name="anpr_results"\r\n'
           + "Content-Type: application/json\r\n\r\n"
           + results_json + "\r\n"
           + "--%s--\r\n" % boundary).encode()
    )
    assert body == expected
    assert max(body.replace(img, b"")) < 128  # the JSON texts are pure ASCII

    assert list(reply) == ["results", "_client_sec", "mmc_calls_today"]
    assert reply["results"] == answer["results"]
    assert isinstance(reply["_client_sec"], float) and reply["_client_sec"] != 42


def test_numpy_frame_goes_as_reduced_jpeg_and_answer_gets_client_seconds_last(at_raw):
    at_raw.answer = (200, b'{"results": [{"mmc_color": "blue"}], "mmc_request_id": "r-1"}')
    frame = np.zeros((720, 1280, 3), np.uint8)
    frame[:, :] = (255, 0, 0)  # blue in BGR
    client = vantoria_anpr.vt_anpr_mmc("u", "s")

    reply = client.enrich(frame, [{"ocr": "AB1", "ltrb": [0.1, 0.1, 0.2, 0.2]}])

    assert list(reply) == ["results", "mmc_request_id", "_client_sec"]
    (_, headers, body), = at_raw.requests
    assert HEADER not in dict(headers)  # no secret given
    sent = Image.open(io.BytesIO(_parts(dict(headers)["Content-Type"], body)))
    assert sent.format == "JPEG" and sent.size == (640, 360)
    r, g, b = sent.convert("RGB").getpixel((320, 180))
    assert b > 240 and r < 15 and g < 15


def _decoded(data):
    return Image.open(io.BytesIO(data)).convert("RGB")


@pytest.mark.parametrize("make, size, pixel", [
    (lambda: np.dstack([np.full((20, 30), 250, np.uint8), np.zeros((20, 30), np.uint8),
                        np.zeros((20, 30), np.uint8), np.zeros((20, 30), np.uint8)]), (30, 20), "red"),
    (lambda: np.full((20, 30), 128, np.uint8), (30, 20), "grey"),
    (lambda: np.ones((20, 30), bool), (30, 20), "white"),
    (lambda: np.full((20, 30, 3), (0, 0, 255), np.uint8)[:, ::2], (15, 20), "red"),  # not contiguous
    (lambda: Image.new("RGB", (700, 300), (255, 0, 0)), (640, 274), "red"),
    (lambda: Image.new("P", (30, 20), 0), (30, 20), "black"),
    (lambda: Image.new("RGBA", (30, 20), (0, 0, 255, 0)), (30, 20), "blue"),
])
def test_image_kinds_become_rgb_jpegs(make, size, pixel):
    client = mmc.vt_anpr_mmc("u", "s")
    image = make()
    mode = getattr(image, "mode", None)
    out = client._to_jpeg_bytes(image)
    assert out[:2] == b"\xff\xd8"
    img = _decoded(out)
    assert img.size == size
    r, g, b = img.getpixel((size[0] // 2, size[1] // 2))
    want = {"red": (255, 0, 0), "blue": (0, 0, 255), "grey": (128, 128, 128), "white": (255, 255, 255),
            "black": (0, 0, 0)}[pixel]
    assert max(abs(r - want[0]), abs(g - want[1]), abs(b - want[2])) < 12
    if mode is not None:
        assert image.mode == mode  # the caller's image is left alone


def test_non_images_give_empty_bytes_and_small_files_pass_through(tmp_path):
    client = mmc.vt_anpr_mmc("u", "s")
    path = tmp_path / "a.png"
    Image.new("RGB", (4, 4)).save(path)
    for value in [None, "text", str(path), path, bytearray(b"\xff\xd8"), 12, np.zeros((4, 4, 3), np.float32)]:
        assert client._to_jpeg_bytes(value) == b""
    png = path.read_bytes()
    assert client._to_jpeg_bytes(png) == png
    assert client._to_jpeg_bytes(b"x" * mmc._RAW_PASS_BYTES) == b"x" * mmc._RAW_PASS_BYTES
    assert client._to_jpeg_bytes(b"x" * (mmc._RAW_PASS_BYTES + 1)) == b""
    enc = client._jpeg_encode(Image.new("L", (8, 8), 50), 70.9)
    assert _decoded(enc).size == (8, 8)
    assert (mmc._MAX_SIDE, mmc._JPEG_Q_START, mmc._JPEG_Q_MIN, mmc._MAX_BYTES) == (640, 70, 35, 204800)


def test_construction_rules(monkeypatch):
    monkeypatch.setenv("VANTORIA_ANPR_MMC_URL", "https://127.0.0.1:9/v1/mmc/anpr")
    monkeypatch.setenv("VANTORIA_ANPR_MMC_HEADER", HEADER)
    c = mmc._create_mmc_trusted("u", "s")
    assert (c._user, c._sig, c._mmc_secret, c._url, c._hdr) == ("u", "s", "", "https://127.0.0.1:9/v1/mmc/anpr", HEADER)
    assert mmc.vt_anpr_mmc(user_name="u", signature="s", mmc_secret=None)._mmc_secret is None
    assert not hasattr(c, "close")
    assert vantoria_anpr.vt_anpr_mmc is mmc.vt_anpr_mmc

    for args in [("", "s"), (None, "s"), ("u", ""), ("u", None)]:
        for make in (mmc.vt_anpr_mmc, mmc._create_mmc_trusted):
            with pytest.raises(ValueError, match="^Invalid credentials$"):
                make(*args)
    for args, name in [(("u", "s", 5), "mmc_secret"), ((b"u", "s"), "user_name"), (("u", ["s"]), "signature")]:
        with pytest.raises(TypeError, match=name + r".*str.*(int|bytes|list)"):
            mmc.vt_anpr_mmc(*args)
        with pytest.raises(TypeError, match=name):
            mmc._create_mmc_trusted(*args)

    monkeypatch.setenv("VANTORIA_ANPR_MMC_URL", "")
    with pytest.raises(RuntimeError, match="^MMC endpoint unavailable$"):
        mmc.vt_anpr_mmc("u", "s")


def test_enrich_argument_errors_send_nothing(at_raw):
    client = mmc.vt_anpr_mmc("u", "s")
    frame = np.zeros((10, 10, 3), np.uint8)
    with pytest.raises(TypeError, match="anpr_results.*tuple"):
        client.enrich(frame, tuple(ITEMS))
    with pytest.raises(TypeError):
        client.enrich(frame, {"ocr": "A"})
    for items in ([], None):
        with pytest.raises(ValueError, match="^Empty ANPR results$"):
            client.enrich(None, items)
    for image in (None, bytearray(b"abc"), "frame.jpg"):
        with pytest.raises(ValueError, match="^Invalid image$"):
            client.enrich(image, ITEMS)
    with pytest.raises(TypeError, match="not JSON serializable"):
        client.enrich(frame, [{"ocr": {1, 2}}])
    with pytest.raises(TypeError):
        client._post_mmc_anpr(bytearray(b"x"), ITEMS, 10)
    with pytest.raises(TypeError):
        client._post_mmc_anpr(b"x", tuple(ITEMS), 10)
    assert at_raw.requests == []


@pytest.mark.parametrize("status, body, message", [
    (429, b'{"message": "Limit of 100 reached"}', "^Limit of 100 reached$"),
    (429, b"busy", "^Daily quota exceeded$"),
    (401, b"{}", "^Unauthorized - check MMC secret$"),
    (502, b"", r"^MMC server error \(502\)$"),
    (200, b'{"error": "no credit"}', "^Request failed: MMC cloud error: no credit$"),
    (200, b"[1]", "^Request failed: "),
])
def test_exchange_failures_are_runtime_errors(at_raw, status, body, message):
    at_raw.answer = (status, body)
    with pytest.raises(RuntimeError, match=message):
        mmc.vt_anpr_mmc("u", "s").enrich(b"jpeg", ITEMS)


def test_time_out_of_zero_fails_at_once(at_raw):
    client = mmc.vt_anpr_mmc("u", "sig-XYZ")
    with pytest.raises(RuntimeError, match="^Connection failed: timed out$"):
        client.enrich(b"jpeg", ITEMS, timeout=0.9)  # truncated to 0
    assert client.status(timeout=0) == {"error": "timed out"}
    assert at_raw.requests == []


def test_status_record_and_errors(at_server):
    at_server.route("/v1/mmc/usage", body=b'{"mmc_remaining": 3, "x": 1, "mmc_daily_limit": 100}')
    client = mmc.vt_anpr_mmc("a b", "x/y", mmc_secret="s")
    record = client.status()
    assert list(record.items()) == [("mmc_daily_limit", 100), ("mmc_calls_today", 0), ("mmc_remaining", 3)]
    assert at_server.targets[-1] == "/v1/mmc/usage?user_id=a+b&signature=x%2Fy"

    at_server.route("/v1/mmc/usage", status=500, body=b"")
    assert client.status(timeout=5) == {"error": "Usage check failed (500)"}
    at_server.route("/v1/mmc/usage", status=403, body=b'{"message": "Login rejected"}')
    assert client.status() == {"error": "Login rejected"}


def test_status_failure_text_hides_signature(monkeypatch, server):
    # Nothing listens on port 9 of the loopback address.
    _point_at(monkeypatch, "https://127.0.0.1:9", server.ca_bundle_path)
    client = mmc.vt_anpr_mmc("u", "TopSecretSig")
    record = client.status(timeout=2)
    assert list(record) == ["error"] and record["error"]
    assert "TopSecretSig" not in record["error"] and "127.0.0.1" not in record["error"]
    with pytest.raises(RuntimeError) as err:
        client.enrich(b"jpeg", ITEMS, timeout=2)
    assert str(err.value).startswith("Connection failed: ") and "TopSecretSig" not in str(err.value)


class Det:
    def detector(self, img):
        return [{"bbox": [10, 20, 110, 60], "score": 0.9}]


class Reader:
    def predict(self, img):
        return ("AB123", 0.95)


def test_pipeline_runs_the_native_client(at_raw):
    answer = {"results": [{"mmc_make": "Audi", "mmc_plate": "", "mmc_plate_conf": 0.0}], "mmc_calls_today": 9}
    at_raw.answer = (200, json.dumps(answer).encode())
    frame = np.zeros((100, 200, 3), np.uint8)

    out = vantoria_anpr.vantoria_anpr_from_cv2(Det(), Reader(), frame, mmc.vt_anpr_mmc("u", "s"))

    assert out["results"][0]["mmc_make"] == "Audi"
    assert out["mmc_calls_today"] == 9
    (_, headers, body), = at_raw.requests
    assert b'name="anpr_results"' in body and b'"ocr": "AB123"' in body


def test_caller_texts_reach_the_service_as_their_json_form(at_raw):
    # Texts a host holds (a caller's records, a host reader's answers) that are not str travel as
    # the JSON the module makes of them, as when the caller passes them itself.
    at_raw.answer = (200, b'{"results": [{"mmc_make": "A"}, {"mmc_make": "B"}, {"mmc_make": "C"}], '
                          b'"mmc_request_id": 4}')
    frame = np.zeros((100, 200, 3), np.uint8)
    results = [{"ocr": None, "ltrb": [0, 0, 20, 10]}, {"ocr": 5, "ltrb": [0, 0, 20, 10]},
               {"ocr": ["A", 1], "ltrb": [0, 0, 20, 10]}]
    output = {"results": results}
    vantoria_anpr.vantoria_anpr_sdk._enrich_mmc(mmc.vt_anpr_mmc("u", "s"), frame, results, output)
    assert [r["mmc_make"] for r in results] == ["A", "B", "C"] and output["mmc_request_id"] == 4
    (_, _, body), = at_raw.requests
    assert b'{"results": [{"ocr": null, "ltrb": [0.0, 0.0, 0.1, 0.1]}, {"ocr": 5, "ltrb": [0.0, 0.0, 0.1, 0.1]}, ' \
        b'{"ocr": ["A", 1], "ltrb": [0.0, 0.0, 0.1, 0.1]}]}' in body

    class BlankReader:
        def predict(self, img):
            return (None, 0)

    at_raw.requests.clear()
    at_raw.answer = (200, b'{"results": [{"mmc_make": "D", "mmc_plate": "XY9"}]}')
    out = vantoria_anpr.vantoria_anpr_from_cv2(Det(), BlankReader(), frame, mmc.vt_anpr_mmc("u", "s"))
    assert (out["results"][0]["ocr"], out["results"][0]["mmc_make"]) == ("XY9", "D")
    (_, _, body), = at_raw.requests
    assert b'{"results": [{"ocr": null, "ltrb": [0.05, 0.2, 0.55, 0.6]}]}' in body


def test_large_upload_goes_in_one_request_without_expect(at_raw):
    big = b"\xff\xd8" + bytes(range(256)) * 8192  # 2 MiB, passed through unchanged
    mmc.vt_anpr_mmc("u", "s").enrich(big, ITEMS)
    (_, headers, body), = at_raw.requests
    assert "Expect" not in dict(headers)
    assert _parts(dict(headers)["Content-Type"], body) == big


def test_host_subclass_keeps_its_own_enrich(at_raw):
    class Mine(mmc.vt_anpr_mmc):
        def enrich(self, image, anpr_results, timeout=10):
            return {"results": [{"mmc_make": "Mine"} for _ in anpr_results]}

    out = vantoria_anpr.vantoria_anpr_from_cv2(Det(), Reader(), np.zeros((100, 200, 3), np.uint8), Mine("u", "s"))
    assert out["results"][0]["mmc_make"] == "Mine"
    assert at_raw.requests == []


@pytest.mark.parametrize("secret", ["abc\r\nX-Injected: 1", "abc\nX-Injected: 1", "abc\rX", "a\0b"])
def test_a_secret_that_would_add_header_lines_is_refused(at_raw, secret):
    client = vantoria_anpr.vt_anpr_mmc("u", "s", mmc_secret=secret)
    with pytest.raises(RuntimeError) as info:
        client.enrich(b"\xff\xd8\xff\xd9", ITEMS)
    assert str(info.value) == "Request failed: Invalid header value"
    assert at_raw.requests == []


@pytest.mark.parametrize("status, headers, body, text", [
    (307, [("Location", PATH)], b'{"results": []}', "MMC server error (307)"),
    (308, [("Location", PATH)], b"", "MMC server error (308)"),
    (200, [], b'\xef\xbb\xbf{"results": []}',
     "Request failed: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"),
])
def test_answers_read_as_the_upload_reads_them(at_raw, status, headers, body, text):
    at_raw.answer = (status, body)
    at_raw.extra_headers = headers
    with pytest.raises(RuntimeError) as info:
        vantoria_anpr.vt_anpr_mmc("u", "s").enrich(b"\xff\xd8\xff\xd9", ITEMS)
    assert str(info.value) == text
    assert len(at_raw.requests) == 1  # a redirect of the upload is not followed


@pytest.mark.parametrize("timeout", [1, 2])
def test_time_out_fires_when_asked(at_raw, timeout):
    at_raw.hold = timeout + 1.5
    client = vantoria_anpr.vt_anpr_mmc("u", "s")
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^Request failed: timed out$"):
        client.enrich(b"\xff\xd8\xff\xd9", ITEMS, timeout)
    # once the request is sent, silence for `timeout` seconds ends the call (not a second later;
    # an instrumented build on a busy machine gets more room)
    slack = 2.0 if os.environ.get("VT_SANITIZE") else 0.5
    assert timeout - 0.05 <= time.monotonic() - start < timeout + slack
