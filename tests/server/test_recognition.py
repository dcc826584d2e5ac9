"""Recognition and region routes of the real `vt-anpr server run` with the shipped models, on a
free loopback port with a private data home. Only loopback is reached; URL fetches that must
succeed go to a file server inside a private network namespace (see url_netns_check.py)."""

import base64
import io
import json
import os
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest
from PIL import Image

# Also run as a script in a namespace, where no conftest puts the shared fixtures on the path.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from server_fixtures import namespace_file_server, run_in_namespace  # noqa: E402

BIN = os.environ.get("VT_ANPR_BIN", "vt-anpr")
SOURCE = Path(os.environ.get("VT_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SAMPLE = (SOURCE / "models" / "sample.jpg").read_bytes()
PLATE = "VT482KX"
REFUSAL = "URLs pointing to private/internal networks are not allowed"
CLIENT_WARNING = "MMC client not initialized (credentials issue). Results returned without MMC."


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, home, config=None):
        self.home = Path(home)
        self.home.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        args = [BIN, "server", "run", "--host", "127.0.0.1", "--port", str(self.port)]
        if config is not None:
            (self.home / "test_config.yaml").write_text(config)
            args += ["--config", str(self.home / "test_config.yaml")]
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ANPR_", "VANTORIA_ANPR_"))}
        env["VANTORIA_ANPR_HOME"] = str(self.home)
        self.log = self.home / "server.log"
        self.proc = subprocess.Popen(args, cwd=SOURCE, env=env, stdout=open(self.log, "wb"),
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, self.output()
            try:
                if "Server ready on" in self.output():
                    socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("server did not start")

    def output(self):
        return self.log.read_text(encoding="utf-8", errors="replace")

    def call(self, method, path, body=None, headers=None, timeout=120):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=body, method=method,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.headers.get("content-type", ""), r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("content-type", ""), e.read()

    def json(self, method, path, body=None, headers=None):
        status, _, data = self.call(method, path, body, headers)
        return status, json.loads(data)

    def post_json(self, path, value):
        return self.json("POST", path, json.dumps(value).encode(), {"Content-Type": "application/json"})

    def upload(self, path, files, field="image", region=None):
        """files: list of (filename or None for an empty one, bytes)."""
        boundary = "vtboundary7f3a"
        parts = []
        for name, data in files:
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{field}"; filename="{name or ""}"\r\n'
                         f"Content-Type: application/octet-stream\r\n\r\n".encode() + data + b"\r\n")
        if region is not None:
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="region"\r\n\r\n{region}\r\n'.encode())
        body = b"".join(parts) + f"--{boundary}--\r\n".encode()
        return self.json("POST", path, body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})

    def errors(self):
        return self.json("GET", "/api/health?detailed=true")[1]["errors"]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("recognition") / "home")
    assert s.json("GET", "/api/health")[1]["models_loaded"], s.output()
    yield s
    s.stop()


def raw_status(port, path, length):
    """Status of a POST announcing length bytes; the server may answer and close before the
    body is all sent."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                  f"Content-Length: {length}\r\nConnection: close\r\n\r\n".encode())
        chunk = b"\xff" * (1 << 20)
        try:
            for _ in range(length // len(chunk)):
                s.sendall(chunk)
        except OSError:
            pass
        head = s.recv(4096)
    return int(head.split(b" ", 2)[1])


def db_rows(server):
    with sqlite3.connect(server.home / "server" / "server_history.db") as c:
        return c.execute("SELECT id, plates, image_path, thumbnail_path FROM detections ORDER BY id").fetchall()


def single(server, route):
    """One recognition of the sample through the route's input form."""
    if route.endswith("base64"):
        return server.post_json(route, {"image": base64.b64encode(SAMPLE).decode()})
    if route.endswith("binary"):
        return server.json("POST", route, SAMPLE, {"Content-Type": "application/octet-stream"})
    return server.upload(route, [("sample.jpg", SAMPLE)])


@pytest.mark.parametrize("route", ["/api/anpr", "/api/anpr/base64", "/api/anpr/binary",
                                   "/api/anpr/mmc", "/api/anpr/mmc/base64", "/api/anpr/mmc/binary"])
def test_single_image_routes_read_the_sample_and_store_it(server, route):
    status, reply = single(server, route)
    assert status == 200, reply
    assert reply["success"] is True
    assert [p["plate_text"] for p in reply["results"]] == [PLATE]
    assert None not in reply.values() and None not in reply["results"][0].values()
    assert "error" not in reply and "image_paths" not in reply
    assert reply.get("mmc_error") == (CLIENT_WARNING if "/mmc" in route else None)

    det = reply["detection_id"]
    row = [r for r in db_rows(server) if r[0] == det]
    assert row and json.loads(row[0][1]) == [PLATE] and row[0][2:] == (f"{det}_full.jpg", f"{det}_thumb.jpg")
    for name, size in [(f"{det}_full.jpg", (1280, 720)), (f"{det}_thumb.jpg", (480, 270)), (f"{det}_crop_0.jpg", None)]:
        status, ctype, data = server.call("GET", f"/api/images/{name}")
        assert (status, ctype) == (200, "image/jpeg")
        if size:
            assert Image.open(io.BytesIO(data)).size == size
    assert "127.0.0.1 - Detected: VT482KX (" in server.output()


def test_watchlist_row_raises_an_alert(server):
    with sqlite3.connect(server.home / "server" / "server_history.db") as c:
        c.execute("INSERT INTO watchlist (plate, label, created_at) VALUES ('VT482KX', 'label', '2026-01-01T00:00:00')")
    status, reply = single(server, "/api/anpr")
    assert status == 200
    assert "WATCHLIST ALERT: 'VT482KX' matches 'VT482KX' [label]" in server.output()
    with sqlite3.connect(server.home / "server" / "server_history.db") as c:
        assert c.execute("SELECT plate, detection_id FROM alerts").fetchall()[-1] == (PLATE, reply["detection_id"])
        c.execute("DELETE FROM watchlist")


@pytest.mark.parametrize("route", ["/api/anpr/batch", "/api/anpr/mmc/batch"])
def test_batch_reports_each_image(server, route):
    errors = server.errors()
    status, reply = server.upload(route, [("a.jpg", SAMPLE), ("broken.jpg", b"not an image"), (None, SAMPLE)],
                                  field="images")
    assert status == 200
    assert (reply["total_images"], reply["total_plates"]) == (3, 2)
    items = reply["results"]
    assert [(i["index"], i["filename"], i["success"]) for i in items] == [
        (0, "a.jpg", True), (1, "broken.jpg", False), (2, "image_2", True)]
    assert list(items[1]) == ["index", "filename", "success", "error"]
    assert items[0]["error"] is None and items[0]["results"][0]["mmc_make"] is None  # nulls kept in batch items
    assert items[2]["results"][0]["plate_text"] == PLATE
    assert server.errors() == errors + 1


@pytest.mark.parametrize("body, status, detail", [
    ({}, 400, "Missing 'url' field"),
    ({"url": None}, 400, "Missing 'url' field"),
    ({"url": ""}, 400, "Missing 'url' field"),
    *[({"url": u}, 400, REFUSAL) for u in [
        "http://127.0.0.1:{port}/api/health", "http://127.1:{port}/", "http://2130706433:{port}/",
        "http://[::1]:{port}/", "http://localhost:{port}/", "http://{hostname}:{port}/",
        "http://169.254.169.254/latest/meta-data/", "http://[::ffff:127.0.0.1]:{port}/", "http://0x7f.0.0.1:{port}/"]],
])
def test_url_refusals_fetch_nothing(server, body, status, detail):
    if isinstance(body.get("url"), str):
        body = {"url": body["url"].format(port=server.port, hostname=socket.gethostname())}
    errors = server.errors()
    for route in ["/api/anpr/url", "/api/anpr/mmc/url"]:
        assert server.post_json(route, body) == (status, {"detail": detail})
    assert server.errors() == errors


@pytest.mark.parametrize("url, must_not_contain", [
    ("file:///etc/hostname", Path("/etc/hostname").read_text().strip() if Path("/etc/hostname").exists() else None),
    ("gopher://example.org/", None),
    ("not a url", None),
])
def test_url_fetch_failures_are_counted_recognition_failures(server, url, must_not_contain):
    errors = server.errors()
    status, reply = server.post_json("/api/anpr/url", {"url": url})
    assert status == 200 and reply["success"] is False and reply["error"]
    if must_not_contain:
        assert must_not_contain not in json.dumps(reply)
    assert server.errors() == errors + 1
    assert "ANPR URL error: " in server.output()


def test_url_body_that_is_not_json_is_a_counted_failure(server):
    errors = server.errors()
    status, reply = server.json("POST", "/api/anpr/url", b"{not json", {"Content-Type": "application/json"})
    assert status == 200 and reply["success"] is False
    assert server.errors() == errors + 1


def test_limits_refuse_before_recognition(server, tmp_path):
    before = len(db_rows(server))
    assert raw_status(server.port, "/api/anpr/binary", 48 << 20) == 413
    status, reply = server.upload("/api/anpr/batch", [(f"{i}.jpg", b"x") for i in range(65)], field="images")
    assert (status, reply) == (413, {"detail": "Too many images in one batch (at most 64)"})
    assert len(db_rows(server)) == before

    big = io.BytesIO()
    Image.new("1", (12000, 12000)).save(big, "PNG")  # 144 million pixels, a small file
    status, reply = server.json("POST", "/api/anpr/binary", big.getvalue(), {"Content-Type": "image/png"})
    assert status == 200 and reply["success"] is False
    assert len(db_rows(server)) == before


@pytest.mark.parametrize("name", ["..", "..%2F..%2Fserver%2Fapi_token", "%2e%2e", "1_full.png", "x_full.jpg",
                                  "1_crop_.jpg", "token_full.jpg"])
def test_image_route_serves_only_result_names(server, name):
    status, _, _ = server.call("GET", f"/api/images/{name}")
    assert status == 404


def test_image_route_does_not_follow_symlinks(server):
    images = server.home / "server" / "results" / "images"
    link = images / "999999_full.jpg"
    link.symlink_to(server.home / "server" / "api_token")
    try:
        status, _, body = server.call("GET", "/api/images/999999_full.jpg")
        assert status == 404 and (server.home / "server" / "api_token").read_bytes().strip() not in body
    finally:
        link.unlink()


def test_region_routes(server):
    status, catalogue = server.json("GET", "/api/regions")
    assert status == 200 and list(catalogue) == ["internal_groups", "model_regions", "country_codes"]
    assert len(catalogue["internal_groups"]) == 11 and "southamerica" not in catalogue["internal_groups"]
    assert catalogue["model_regions"][-1] == "univ" and catalogue["country_codes"]

    put = lambda value: server.json("PUT", "/api/region", json.dumps(value).encode(),
                                    {"Content-Type": "application/json"})
    for body in [{}, {"region": ""}, {"region": None}]:
        assert put(body) == (400, {"detail": "Missing 'region' field"})
    assert put([1])[0] == 400
    assert put({"region": "germany"}) == (200, {"success": True, "previous_region": "univ", "current_region": "eude"})
    assert "Default region changed: univ -> eude" in server.output()
    assert server.json("GET", "/api/region") == (200, {"default_region": "eude", "active_region": "eude"})
    assert put({"region": "univ"})[1]["current_region"] == "univ"


def test_concurrent_calls_read_in_their_own_region(server):
    """Eight clients alternate two regions that read the sample differently; each answer is
    what its region gives alone."""
    def read(region):
        results = server.upload("/api/anpr", [("s.jpg", SAMPLE)], region=region)[1]["results"]
        return results[0]["plate_text"] if results else ""

    alone = {"univ": read("univ")}
    for region in server.json("GET", "/api/regions")[1]["model_regions"]:
        if read(region) != alone["univ"]:
            alone[region] = read(region)
            break
    assert len(alone) == 2, "no model region reads the sample differently"
    pair = list(alone)
    got = []

    def client(i):
        for _ in range(3):
            region = pair[(i + len(got)) % 2]
            reply = server.upload("/api/anpr", [("s.jpg", SAMPLE)], region=region)[1]
            got.append((region, reply["results"][0]["plate_text"]))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert len(got) == 24
    assert all(text == alone[region] for region, text in got), got
    server.upload("/api/anpr", [("s.jpg", SAMPLE)], region="univ")


def test_models_not_loaded(tmp_path):
    s = Server(tmp_path / "home", config="models:\n  detector_model: missing_model\n")
    try:
        errors = s.errors()
        for route in ["/api/anpr", "/api/anpr/base64", "/api/anpr/binary", "/api/anpr/mmc"]:
            status, reply = single(s, route)
            assert status == 503 and "detail" in reply
        assert s.errors() == errors
        status, reply = s.upload("/api/anpr/batch", [("a.jpg", SAMPLE), ("b.jpg", SAMPLE)], field="images")
        assert status == 200 and reply["total_plates"] == 0
        assert [i["success"] for i in reply["results"]] == [False, False]
        assert s.errors() == errors + 2
        status, reply = s.json("PUT", "/api/region", b'{"region": "korea"}', {"Content-Type": "application/json"})
        assert status == 503
    finally:
        s.stop()


# ---- URL fetches that reach a host: only inside a private network namespace -----------------

def _inside_namespace(home):
    """Runs in a fresh network namespace: a file server on FETCH_HOST, the server on loopback."""
    routes = {"/sample.jpg": (200, [], SAMPLE)}
    out = {}
    with namespace_file_server(routes) as base:
        server = Server(Path(home))
        routes["/to-image-route"] = (302, [("Location", f"http://127.0.0.1:{server.port}/api/images/1_full.jpg")], b"")
        try:
            for name, route, url in [("ok", "/api/anpr/url", f"{base}/sample.jpg"),
                                     ("mmc", "/api/anpr/mmc/url", f"{base}/sample.jpg"),
                                     ("missing", "/api/anpr/url", f"{base}/nothing.jpg"),
                                     ("redirect", "/api/anpr/url", f"{base}/to-image-route")]:
                before = server.errors()
                status, reply = server.post_json(route, {"url": url})
                out[name] = {"status": status, "reply": reply, "errors": server.errors() - before}
            out["log"] = server.output()
        finally:
            server.stop()
    print(json.dumps(out))


def test_url_fetch_in_private_namespace(tmp_path):
    out = run_in_namespace(__file__, tmp_path / "home")
    for name in ["ok", "mmc"]:
        assert out[name]["status"] == 200 and out[name]["reply"]["success"] is True, out[name]
        assert [p["plate_text"] for p in out[name]["reply"]["results"]] == [PLATE]
    assert out["mmc"]["reply"]["mmc_error"] == CLIENT_WARNING
    for name in ["missing", "redirect"]:
        assert out[name]["status"] == 200 and out[name]["reply"]["success"] is False, out[name]
        assert out[name]["errors"] == 1
    assert "ANPR URL error: " in out["log"]


if __name__ == "__main__" and sys.argv[1:2] == ["--netns"]:
    _inside_namespace(sys.argv[2])
