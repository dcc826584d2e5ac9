"""Log view, live events, worker pool, health check, configuration view and enrichment routes."""

import json
import socket
import time

import pytest

from server_fixtures import Server


def open_stream(server):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    return s


def read_until(sock, marker, timeout=5):
    data = b""
    deadline = time.time() + timeout
    while marker not in data and time.time() < deadline:
        sock.settimeout(max(0.05, deadline - time.time()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data


def test_logs_are_clamped_oldest_first(server):
    for i in range(3):
        server.json("POST", "/api/watchlist", {"plate": f"LOG{i}", "label": ""})
    status, newest = server.json("GET", "/api/logs?limit=0")
    assert status == 200 and [r["message"] for r in newest] == ["Watchlist: added 'LOG2' []"]
    assert list(newest[0]) == ["timestamp", "full_timestamp", "message", "level"]
    last = [r["message"] for r in server.json("GET", "/api/logs?limit=2")[1]]
    assert last == ["Watchlist: added 'LOG1' []", "Watchlist: added 'LOG2' []"]
    assert len(server.json("GET", "/api/logs?limit=1000")[1]) <= 500
    assert server.json("GET", "/api/logs?limit=x")[0] == 422


def test_event_stream_bytes_and_delivery(server):
    a, b = open_stream(server), open_stream(server)
    try:
        head = read_until(a, b"data: {}\n\n")
        assert head.startswith(b"HTTP/1.1 200")
        headers, _, body = head.partition(b"\r\n\r\n")
        lower = headers.lower()
        assert b"content-type: text/event-stream" in lower
        assert b"cache-control: no-cache" in lower and b"x-accel-buffering: no" in lower
        assert body.split(b"\r\n")[1] == b"event: connected\ndata: {}\n\n"  # the first chunk, whole
        read_until(b, b"data: {}\n\n")
        server.json("POST", "/api/watchlist", {"plate": "EV1", "label": "caf\u00e9 \U0001F697"})
        for sock in (a, b):
            got = read_until(sock, b"}\n\n")
            line = got[got.index(b"data: ") + 6:got.index(b"\n\n", got.index(b"data: "))]
            assert line.isascii() and b'"level": "info"' in line
            assert b"caf\\u00e9 \\ud83d\\ude97" in line
            assert json.loads(line)["message"] == "Watchlist: added 'EV1' [caf\u00e9 \U0001F697]"
    finally:
        a.close()
        b.close()


def test_stream_cap_and_release(server):
    time.sleep(1.0)  # streams of the test before have left
    streams = [open_stream(server) for _ in range(16)]
    try:
        for s in streams:
            assert b"event: connected" in read_until(s, b"data: {}\n\n")
        start = time.time()
        assert server.json("GET", "/api/stats")[0] == 200
        assert time.time() - start < 1.0
        status, body = server.json("GET", "/api/events")
        assert (status, body) == (503, {"detail": "Too many event streams"})
        for s in streams[:4]:
            s.close()
        streams = streams[4:]
        time.sleep(1.0)
        more = [open_stream(server) for _ in range(4)]
        streams += more
        for s in more:
            assert b"event: connected" in read_until(s, b"data: {}\n\n")
    finally:
        for s in streams:
            s.close()


@pytest.mark.parametrize("count, status, answer", [
    (0, 400, {"detail": "Thread count must be between 1 and 32"}),
    (33, 400, {"detail": "Thread count must be between 1 and 32"}),
    (8, 200, {"threads": 8, "previous": 4}),
    (2, 200, {"threads": 2, "previous": 8}),
    (32, 200, {"threads": 32, "previous": 2}),
    (4, 200, {"threads": 4, "previous": 32}),
])
def test_threads_resize(server, count, status, answer):
    assert server.json("PUT", f"/api/threads?count={count}") == (status, answer)
    threads = server.json("GET", "/api/threads")[1]
    assert threads["active"] == 0
    health = server.json("GET", "/api/health")[1]
    assert threads["threads"] == health["threads"] == server.json("GET", "/api/config")[1]["server"]["threads"]
    if status == 200:
        assert threads["threads"] == count
        assert server.json("GET", "/api/logs?limit=1")[1][0]["message"] == \
            f"Thread pool resized: {answer['previous']} -> {count}"


SECRET = "env-secret-Zq81"
FILE_SECRET = "file-secret-Pk33"


@pytest.fixture(scope="module")
def cloud_server(tmp_path_factory):
    home = tmp_path_factory.mktemp("cloud-home")
    config = home / "custom.yaml"
    config.write_text(
        "server:\n  threads: 3\n  port: 9123\n"
        f"mmc:\n  backend: local\n  enabled: false\n  api_secret: {FILE_SECRET}\n  ApiKey: abc\n"
        "  local:\n    server_url: ''\n    hf_endpoint: ''\n"
        "credentials:\n  username: someone\n  password: hunter2\n"
        "logging:\n  token_file: /tmp/x\n"
        "health:\n  enabled: false\n")
    s = Server(home, env={"VANTORIA_ANPR_USERNAME": "fleet-user", "VANTORIA_ANPR_SIGNATURE": "sig-Wq7",
                          "ANPR_MMC_SECRET": SECRET}, args=("--config", str(config)))
    s.config = config
    try:
        s.wait_ready()
        yield s
    finally:
        s.stop()


def test_health_check_without_monitor(cloud_server):
    status, h = cloud_server.json("GET", "/api/health/check")
    loaded = cloud_server.json("GET", "/api/health")[1]["models_loaded"]
    assert status == 200 and list(h) == ["healthy", "model_loaded", "uptime"]
    assert h["healthy"] == h["model_loaded"] == loaded


def test_config_view_masks_every_secret(cloud_server):
    status, view = cloud_server.json("GET", "/api/config")
    assert status == 200 and "credentials" not in view
    assert view["mmc"]["api_secret"] == "***" and view["mmc"]["ApiKey"] == "***"
    assert view["logging"]["token_file"] == "***"
    assert view["mmc"]["local"]["server_url"] == "" and "n_gpu_layers" in view["mmc"]["local"]
    for text in (json.dumps(view), json.dumps(cloud_server.json("GET", "/api/logs?limit=500")[1])):
        assert SECRET not in text and FILE_SECRET not in text and "sig-Wq7" not in text and "hunter2" not in text


@pytest.mark.parametrize("body, status, answer", [
    ({"backend": "gpu"}, 400, {"detail": "backend must be 'cloud' or 'local'"}),
    ({"backend": " local "}, 400, {"detail": "backend must be 'cloud' or 'local'"}),
    ({}, 400, {"detail": "backend must be 'cloud' or 'local'"}),
    ({"backend": 1}, 400, {"detail": "backend must be 'cloud' or 'local'"}),
    ("[1]", 400, {"detail": "Request body must be a JSON object"}),
    ("oops", 400, {"detail": "Request body must be a JSON object"}),
])
def test_backend_switch_refusals_change_nothing(cloud_server, body, status, answer):
    before = cloud_server.config.read_text()
    raw = body if isinstance(body, str) else json.dumps(body)
    got, _, data = cloud_server.request("PUT", "/api/mmc/backend", raw, {"Content-Type": "application/json"})
    assert (got, json.loads(data)) == (status, answer)
    assert cloud_server.config.read_text() == before


def test_backend_switch_to_cloud_saves_only_its_keys(cloud_server):
    assert cloud_server.json("PUT", "/api/threads?count=5")[0] == 200
    status, reply = cloud_server.json("PUT", "/api/mmc/backend", {"backend": "CLOUD"})
    assert (status, reply) == (200, {"success": True, "backend": "cloud", "available": True})
    saved = cloud_server.config.read_text()
    assert "backend: cloud" in saved and "enabled: true" in saved
    assert FILE_SECRET in saved and SECRET not in saved and "sig-Wq7" not in saved
    assert "threads: 3" in saved and "port: 9123" in saved

    status, st = cloud_server.json("GET", "/api/mmc/status")
    assert status == 200
    assert st["available"] is True and st["backend"] == "cloud" and st["usage_known"] is False
    assert list(st) == ["available", "backend", "usage", "quota_exhausted", "usage_known", "mmc_calls_today",
                        "mmc_daily_limit", "mmc_remaining"]
    assert st["usage"] == "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection."
    logs = json.dumps(cloud_server.json("GET", "/api/logs?limit=500")[1])
    assert "MMC cloud enrichment enabled" in logs and "sig-Wq7" not in logs


def test_backend_switch_keeps_a_file_it_cannot_read_and_says_so(tmp_path):
    config = tmp_path / "broken.yaml"
    config.write_text("mmc: [unclosed\n")
    s = Server(tmp_path / "home", env={"VANTORIA_ANPR_USERNAME": "u", "VANTORIA_ANPR_SIGNATURE": "s"},
               args=("--config", str(config)))
    try:
        s.wait_ready()
        assert s.json("PUT", "/api/mmc/backend", {"backend": "cloud"}) == \
            (200, {"success": True, "backend": "cloud", "available": True})
        assert config.read_text() == "mmc: [unclosed\n"
        messages = [r["message"] for r in s.json("GET", "/api/logs?limit=500")[1]]
        assert any(m.startswith("Could not save configuration: ") for m in messages)
    finally:
        s.stop()


def test_backend_switch_without_login(server):
    before = list(server.home.rglob("server_config.yaml"))
    assert server.json("PUT", "/api/mmc/backend", {"backend": "local"}) == \
        (400, {"detail": "Credentials not configured"})
    assert list(server.home.rglob("server_config.yaml")) == before


def test_sigterm_ends_open_streams_at_once(tmp_path):
    s = Server(tmp_path / "home")
    try:
        s.wait_ready()
    except BaseException:
        s.stop()
        raise
    streams = [open_stream(s) for _ in range(3)]
    for sock in streams:
        read_until(sock, b"data: {}\n\n")
    start = time.time()
    assert s.stop(timeout=5) == 0
    assert time.time() - start < 5
    for sock in streams:
        sock.close()
