"""`vt-anpr server run` as a user meets it: start-up and shut-down, the health report, pretty
JSON, the framework's error answers, the API description and the stored images."""

import json
import os
import re
import stat
import subprocess
import time

import pytest

from server_fixtures import BIN, request

HEALTH_KEYS = ["server_id", "status", "version", "sdk_version", "models_loaded", "user_id", "uptime", "host",
               "port", "config_dir", "db_path", "started_by", "detector_version", "ocr_version",
               "backend_requested", "backend_active", "region", "requests_served", "errors", "threads",
               "mmc_available", "mmc_quota_exhausted", "mmc_calls_today", "mmc_daily_limit", "mmc_remaining"]


def test_first_start_and_stop(start_server):
    server = start_server(env={"VANTORIA_ANPR_STARTED_BY": "Zoë 東京"})
    config_dir = server.home / "server"
    for name in ("logs", "results", "server_history.db", "api_token"):
        assert (config_dir / name).exists(), name
    assert stat.S_IMODE((config_dir / "api_token").stat().st_mode) == 0o600

    reply = server.get("/api/health")
    assert reply.header("content-type") == "application/json"
    text = reply.body.decode("utf-8")
    health = json.loads(text)
    assert list(health) == HEALTH_KEYS
    assert health["server_id"] == "vantoria-anpr"
    assert (health["host"], health["port"], health["threads"]) == ("127.0.0.1", server.port, 4)
    assert (health["models_loaded"], health["status"], health["backend_active"]) == (True, "ok", "cpu")
    assert '\n  "server_id": "vantoria-anpr",\n' in text
    assert '"started_by": "Zoë 東京"' in text  # as itself, not escaped

    compact = server.get("/api/health?pretty=false").body
    assert b"\n" not in compact and compact.startswith(b'{"server_id":"vantoria-anpr","status":"ok"')
    assert server.get("/api/health?pretty=False").body.startswith(b'{\n  "server_id"')

    started = time.monotonic()
    assert server.stop() == 0
    assert time.monotonic() - started < 5
    lines = server.output().splitlines()
    ready = [line for line in lines if "Server ready" in line]
    assert len(ready) == 1
    assert re.fullmatch(rf"\[\d\d:\d\d:\d\d\] \[\+\] Server ready on 127\.0\.0\.1:{server.port} "
                        r"\(threads=4, backend=cpu\)", ready[0])
    assert re.fullmatch(r"\[\d\d:\d\d:\d\d\] \[i\] Server shutting down", lines[-1])


def test_port_in_use_fails_and_the_first_keeps_serving(start_server, tmp_path):
    first = start_server()
    env = dict(os.environ, VANTORIA_ANPR_HOME=str(tmp_path / "second"))
    second = subprocess.run([BIN, "server", "run", "--host", "127.0.0.1", "--port", str(first.port)],
                            env=env, capture_output=True, text=True, timeout=30)
    assert second.returncode == 1
    assert len(second.stderr.strip().splitlines()) == 1
    assert "Address already in use" in second.stderr
    # Refused before loading models, and never a ready line for a port it does not hold.
    assert second.stdout == ""
    assert first.get("/api/health").status == 200


@pytest.mark.parametrize("args", [["--port"], ["--port", "eighty"], ["--bogus", "1"], ["--threads", "x"]])
def test_usage_errors_exit_2(args):
    assert subprocess.run([BIN, "server", "run", *args], capture_output=True, timeout=30).returncode == 2


def test_ipv6_literal(start_server):
    server = start_server(host="::1")
    health = json.loads(server.get("/api/health").body)
    assert (health["host"], health["port"]) == ("::1", server.port)


ERRORS = [
    ("unknown path", "GET", "/api/nothing", [], b"", 404, {"detail": "Not Found"}, None),
    ("other method", "DELETE", "/api/health", [], b"", 405, {"detail": "Method Not Allowed"}, "GET"),
    ("bad integer", "PUT", "/api/threads?count=many", [], b"", 422, ["query", "count"], None),
    ("missing parameter", "PUT", "/api/threads", [], b"", 422, ["query", "count"], None),
    ("bad boolean", "GET", "/api/health?detailed=maybe", [], b"", 422, ["query", "detailed"], None),
    ("bad path integer", "GET", "/api/history/x1", [], b"", 422, ["path", "detection_id"], None),
    ("missing upload", "POST", "/api/anpr", [], b"", 422, ["body", "image"], None),
    ("body not JSON", "POST", "/api/watchlist", [("Content-Type", "application/json")], b"{", 422, ["body", 0],
     None),
    ("body too large", "POST", "/api/anpr/binary", [("Content-Length", str(33 << 20))], b"", 413,
     {"detail": "Request body too large"}, None),
]


@pytest.mark.parametrize("case,method,path,headers,body,status,detail,allow", ERRORS, ids=[e[0] for e in ERRORS])
def test_error_answers(loopback_server, case, method, path, headers, body, status, detail, allow):
    reply = request(loopback_server.port, method, path, headers, body)
    assert reply.status == status
    assert reply.header("content-type") == "application/json"
    parsed = json.loads(reply.body)
    assert list(parsed) == ["detail"]
    if status == 422:
        assert parsed["detail"][0]["loc"] == detail  # names the parameter
    else:
        assert parsed == detail
        assert reply.body.decode() == json.dumps(detail, indent=2)
    assert reply.header("allow") == allow


def test_openapi_document(loopback_server):
    doc = json.loads(loopback_server.get("/openapi.json").body)
    assert doc["info"] == {"title": "Vantoria ANPR Server",
                           "description": "License Plate Detection and Recognition API with REST, MCP, and "
                                          "Web Dashboard interfaces.",
                           "version": doc["info"]["version"]}
    ops = [(path, method, op) for path, item in doc["paths"].items() for method, op in item.items()]
    assert len(ops) == 40
    assert "/login" not in doc["paths"] and "/api/login" not in doc["paths"]
    assert list(doc["paths"])[:3] == ["/", "/api/images/{filename}", "/api/health"]
    by_name = {op["operationId"].split("_api")[0]: (path, method, op) for path, method, op in ops}
    _, _, health = by_name["health"]
    assert health["tags"] == ["Health"]
    assert health["parameters"] == [{"name": "detailed", "in": "query", "required": False,
                                     "schema": {"type": "boolean", "default": False, "title": "Detailed"}}]
    path, method, region = by_name["set_region"]
    assert (path, method) == ("/api/region", "put")
    assert region["description"].startswith("Change the server's default OCR region without a restart.")
    assert "\n\n    curl -X PUT http://localhost:8000/api/region" in region["description"]
    assert by_name["set_threads"][2]["parameters"][0]["required"] is True
    assert "multipart/form-data" in by_name["anpr_file"][2]["requestBody"]["content"]


@pytest.mark.parametrize("page,assets", [("/docs", ["/docs/swagger-ui-bundle.js", "/docs/swagger-ui.css"]),
                                         ("/redoc", ["/redoc/redoc.standalone.js"])])
def test_documentation_pages_are_offline(loopback_server, page, assets):
    reply = loopback_server.get(page)
    assert reply.status == 200 and reply.header("content-type").startswith("text/html")
    html = reply.body.decode()
    assert "http://" not in html and "https://" not in html and "//" not in html.replace("<!--", "")
    assert "validatorUrl: null" in html or page == "/redoc"
    for asset in assets:
        assert asset in html
        served = loopback_server.get(asset)
        assert served.status == 200 and len(served.body) > 100_000


def test_stored_images(loopback_server):
    images = loopback_server.home / "server" / "results" / "images"
    images.mkdir(parents=True, exist_ok=True)
    (images / "7_full.jpg").write_bytes(b"\xff\xd8jpeg")
    (images / "7_full.png").write_bytes(b"png")
    (images / "notes.txt").write_text("x")
    (images / "8_thumb.jpg").symlink_to(images / "7_full.jpg")
    (images / "9_crop_0.jpg").mkdir()

    reply = loopback_server.get("/api/images/7_full.jpg")
    assert (reply.status, reply.header("content-type"), reply.body) == (200, "image/jpeg", b"\xff\xd8jpeg")
    for name in ["..", "%2e%2e", "8_thumb.jpg", "7_full.png", "notes.txt", "9_crop_0.jpg", "1_full.jpg",
                 "..%2Fapi_token", "7_full.jpg%00"]:
        reply = loopback_server.get(f"/api/images/{name}")
        assert reply.status == 404, name
        if reply.body != b'{\n  "detail": "Not Found"\n}':  # a name with "/" matches no route
            assert json.loads(reply.body) == {"detail": "Image not found"}, name
