"""Secrets: a server given a known API token, cloud secret and cloud signature, driven through
every route, its errors, MCP and the event stream; then every answer, header, log line (the
/api/logs ring and the output file), process argument list and child environment is searched
for the three values."""

import base64
import json
import os
import sys
import time
from pathlib import Path

import pytest

from server_routes import all_routes
from server_fixtures import SOURCE, Server, request

TOKEN = "tokTOKENsecretXyZ0123456789abcdefghijklmnopq"  # 44 characters: used as it is
CLOUD_SECRET = "cloudSECRETvalue-4f2b9a77c1"
SIGNATURE = "sigSIGNATUREvalue-81d0e3aa55"
SECRETS = {"API token": TOKEN, "cloud secret": CLOUD_SECRET, "signature": SIGNATURE}
SAMPLE = (SOURCE / "models" / "sample.jpg").read_bytes()
FAKE_LLAMA = SOURCE / "tests" / "fixtures" / "fake_llama_server" / "llama-server"


def forms(value):
    """The value as it might leak: plain, URL-quoted, in base64, or split by an escape."""
    return {value, value.replace("-", "%2D"), base64.b64encode(value.encode()).decode()[:20], value[:16]}


def leaks(text):
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return [name for name, value in SECRETS.items() for f in forms(value) if f in text]


def secret_server(home, host="0.0.0.0", config="mmc:\n  enabled: true\n  backend: cloud\n", env=None):
    (home / "server").mkdir(parents=True)
    token_file = home / "server" / "api_token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    env = {"ANPR_MMC_SECRET": CLOUD_SECRET, "VANTORIA_ANPR_USERNAME": "fleet-user",
           "VANTORIA_ANPR_SIGNATURE": SIGNATURE, **(env or {})}
    return Server(home, host=host, config=config, env=env).wait_ready()


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        for task in Path(f"/proc/{p}/task").glob("*"):
            try:
                todo += [int(c) for c in (task / "children").read_text().split()]
            except OSError:
                pass
    return out


def assert_process_tree_clean(server):
    """argv of the server and of each child; the environment of each child (the server's own
    holds what it was started with, as any process's does)."""
    for pid in descendants(server.proc.pid):
        try:
            argv = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
            environ = Path(f"/proc/{pid}/environ").read_bytes().replace(b"\0", b"\n")
        except OSError:
            continue
        assert leaks(argv) == [], (pid, argv)
        if pid != server.proc.pid:
            assert leaks(environ) == [], (pid, leaks(environ))


def mcp(server, session, method, params=None, ident=1):
    message = {"jsonrpc": "2.0", "method": method, **({"id": ident} if ident else {}),
               **({"params": params} if params is not None else {})}
    headers = [("Accept", "application/json, text/event-stream"), ("Content-Type", "application/json"),
               ("Authorization", f"Bearer {TOKEN}")] + ([("Mcp-Session-Id", session)] if session else [])
    return request(server.port, "POST", "/mcp", headers, json.dumps(message).encode(), timeout=120)


def read_events(server, seconds=2.0):
    import socket
    s = socket.create_connection(("127.0.0.1", server.port), timeout=seconds)
    s.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nAuthorization: Bearer {TOKEN}\r\n\r\n"
              .encode())
    out, end = b"", time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except OSError:
        pass
    s.close()
    return out


def multipart(field, data):
    return (f'--vtb\r\nContent-Disposition: form-data; name="{field}"; filename="a.jpg"\r\n'
            "Content-Type: image/jpeg\r\n\r\n").encode() + data + b"\r\n--vtb--\r\n"


AUTH = [("Authorization", f"Bearer {TOKEN}")]
UPLOAD = [*AUTH, ("Content-Type", "multipart/form-data; boundary=vtb")]
JSON = [*AUTH, ("Content-Type", "application/json")]

# (what the request does, method, path, headers, body): the answers of errors included.
DRIVES = [
    ("recognition with enrichment (cloud unreachable)", "POST", "/api/anpr/mmc", UPLOAD, multipart("image", SAMPLE)),
    ("batch with enrichment", "POST", "/api/anpr/mmc/batch", UPLOAD, multipart("images", SAMPLE)),
    ("binary with enrichment", "POST", "/api/anpr/mmc/binary", [*AUTH, ("Content-Type", "image/jpeg")], SAMPLE),
    ("URL recognition refused", "POST", "/api/anpr/mmc/url", JSON,
     b'{"url": "http://127.0.0.1/a.jpg"}'),
    ("credential reload", "POST", "/api/credentials/reload", AUTH, b""),
    ("backend switch to cloud", "PUT", "/api/mmc/backend", JSON, b'{"backend": "cloud"}'),
    ("backend switch to local (no engine)", "PUT", "/api/mmc/backend", JSON, b'{"backend": "local"}'),
    ("unknown model names", "PUT", "/api/models", JSON, b'{"detector_model": "absent"}'),
    ("wrong token", "GET", "/api/config", [("Authorization", f"Bearer {TOKEN[:-1]}")], b""),
    ("unknown region", "PUT", "/api/region", JSON, b'{"region": "nowhere"}'),
    ("sign-in with the wrong token", "POST", "/api/login", [("X-VT-ANPR", "1")], b'{"token": "nope"}'),
    ("sign-in with the token", "POST", "/api/login", [("X-VT-ANPR", "1")], json.dumps({"token": TOKEN}).encode()),
]


@pytest.fixture(scope="module")
def driven(tmp_path_factory):
    server = secret_server(tmp_path_factory.mktemp("secrets") / "home")
    answers = []
    try:
        for _, method, path, headers, body in DRIVES:
            reply = request(server.port, method, path, headers, body=body, timeout=120)
            answers.append((path, reply))
        for method, path in all_routes():
            if method == "GET" and path != "/api/events":
                answers.append((path, request(server.port, "GET", path, AUTH)))
        answers.append(("/api/health", request(server.port, "GET", "/api/health?detailed=true", AUTH)))
        init = mcp(server, None, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                                "clientInfo": {"name": "pytest", "version": "1"}})
        session = init.header("mcp-session-id")
        mcp(server, session, "notifications/initialized", ident=None)
        answers.append(("/mcp", init))
        for ident, (tool, args) in enumerate([("server_status", {}), ("get_history", {}), ("list_regions", {}),
                                              ("detect_plate", {"image_base64": base64.b64encode(SAMPLE).decode()}),
                                              ("detect_plate_url", {"url": "http://10.0.0.1/a.jpg"})], 2):
            answers.append(("/mcp " + tool, mcp(server, session, "tools/call", {"name": tool, "arguments": args},
                                                ident)))
        answers.append(("/api/events", Reply(read_events(server))))
        yield server, answers
    finally:
        server.stop()


class Reply:
    def __init__(self, raw):
        self.status, self.headers, self.body = 200, [], raw


def test_no_answer_shows_a_secret(driven):
    server, answers = driven
    found = []
    for path, reply in answers:
        text = reply.body.decode("utf-8", "replace") + json.dumps(reply.headers)
        if path == "/api/login" and reply.status == 200:
            text = text.replace(server.session, "")  # the session value is a hash, not the token
        found += [(path, name) for name in leaks(text)]
    assert found == []
    assert [r.status for p, r in answers if p == "/api/config"] == [401, 200]  # the wrong token, then the token


def test_no_log_line_shows_a_secret(driven):
    server, _ = driven
    ring = request(server.port, "GET", "/api/logs?limit=500", AUTH).body
    assert json.loads(ring), "the log ring is empty"
    assert leaks(ring) == []
    assert leaks(server.output()) == []
    assert leaks(server.errlog.read_text(errors="replace")) == []
    for log in (server.home / "server" / "logs").glob("*"):
        assert leaks(log.read_bytes()) == [], log


def test_no_argument_list_shows_a_secret(driven):
    server, _ = driven
    assert_process_tree_clean(server)


def test_local_engine_child_gets_no_secret(tmp_path):
    """The local engine's llama-server child: its argv and environment, as it saw them."""
    record = tmp_path / "record"
    record.mkdir()
    model = tmp_path / "model.gguf"
    model.write_bytes(b"GGUF{}")
    wrapper = tmp_path / "llama-server"
    wrapper.write_text(f"#!/bin/sh\nenv > {record}/env\necho \"$@\" > {record}/argv\n"
                       f"exec {sys.executable} {FAKE_LLAMA} \"$@\"\n")
    wrapper.chmod(0o755)
    config = f"mmc:\n  enabled: true\n  backend: local\n  local:\n    model_path: {model}\n    mmproj_path: {model}\n"
    # An operator who exported the API token and a test key for the client commands.
    server = secret_server(tmp_path / "home", host="127.0.0.1", config=config,
                           env={"VANTORIA_LLAMA_SERVER": str(wrapper), "VANTORIA_ANPR_API_TOKEN": TOKEN,
                                "VANTORIA_ANPR_TEST_API_KEY": CLOUD_SECRET})
    try:
        deadline = time.monotonic() + 30
        while not (record / "env").exists():
            assert time.monotonic() < deadline, server.output()
            time.sleep(0.1)
        time.sleep(0.2)
        child_env = (record / "env").read_text()
        assert leaks(child_env) == []
        assert [v for v in child_env.splitlines() if v.startswith(("ANPR_", "VANTORIA_ANPR_"))] == []
        assert leaks((record / "argv").read_text()) == []
        assert_process_tree_clean(server)
    finally:
        server.stop()
    assert leaks(server.output()) == []


def test_a_new_data_home_is_for_its_owner_only(tmp_path):
    """Other local users read no history, photograph or log, whatever umask the caller had."""
    home = tmp_path / "new" / "home"  # made by the server itself
    old = os.umask(0o022)
    try:
        server = Server(tmp_path / "unused", env={"VANTORIA_ANPR_HOME": str(home)}).wait_ready()
    finally:
        os.umask(old)
    try:
        reply = json.loads(server.request("POST", "/api/anpr/binary", SAMPLE, {"Content-Type": "image/jpeg"})[2])
        assert reply["success"]
        images = home / "server" / "results" / "images"
        expected = {home: 0o700, home / "server": 0o700, home / "server" / "logs": 0o700,
                    home / "server" / "results": 0o700, images: 0o700}
        for p in (home / "server").glob("server_history.db*"):
            expected[p] = 0o600
        for p in images.iterdir():
            expected[p] = 0o600
        assert len(expected) > 8
        modes = {str(p): oct(p.stat().st_mode & 0o777) for p in expected}
        assert modes == {str(p): oct(m) for p, m in expected.items()}
    finally:
        server.stop()
