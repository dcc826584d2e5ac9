"""Access: every route of the server, attacked without the token or with a bad one, on a 0.0.0.0
bind (contacted at 127.0.0.1) and with forwarding headers on a loopback bind. Only the public
paths answer; every other route gets the guard's refusal byte for byte."""

import contextlib
import hashlib
import os
import re
import socket
import subprocess

import pytest

from server_routes import all_routes, route_id
from server_fixtures import BIN, Server, request

TOKEN_REQUIRED = b'{"detail": "API token required. Run on the server: vt-anpr server token"}'
PUBLIC = {"/api/health", "/login", "/api/login", "/favicon.ico", "/"}
ROUTES = all_routes()


def session_of(token):
    return hashlib.sha256(("vantoria-anpr-session" + token).encode()).hexdigest()


def assert_token_refusal(reply):
    assert (reply.status, reply.body) == (401, TOKEN_REQUIRED)
    assert reply.header("content-type") == "application/json"


# (attack, (token, session) -> (extra headers, query string))
ATTACKS = [
    ("no token", lambda t, s: ([], "")),
    ("wrong token", lambda t, s: ([("Authorization", "Bearer " + "A" * len(t))], "")),
    ("truncated token", lambda t, s: ([("Authorization", f"Bearer {t[:-1]}")], "")),
    ("token with a byte more", lambda t, s: ([("X-VT-ANPR-Token", t + "A")], "")),
    ("token in other case", lambda t, s: ([("X-VT-ANPR-Token", t.swapcase())], "")),
    ("token as Basic credentials", lambda t, s: ([("Authorization", f"Basic {t}")], "")),
    ("token glued to the scheme", lambda t, s: ([("Authorization", f"Bearer{t}")], "")),
    ("token in the query", lambda t, s: ([], f"?token={t}&api_token={t}&access_token={t}")),
    ("token as a cookie", lambda t, s: ([("Cookie", f"vt_anpr_session={t}")], "")),
    ("forged session cookie", lambda t, s: ([("Cookie", "vt_anpr_session=" + session_of("forged" * 8))], "")),
    ("session cookie in other case", lambda t, s: ([("Cookie", f"vt_anpr_session={s.upper()}")], "")),
    ("session cookie under another name", lambda t, s: ([("Cookie", f"VT_ANPR_SESSION={s}")], "")),
    ("forwarded from loopback", lambda t, s: ([("X-Forwarded-For", "127.0.0.1"), ("X-Real-IP", "127.0.0.1"),
                                               ("Forwarded", "for=127.0.0.1")], "")),
]

CASES = [(a, r) for a in ATTACKS for r in ROUTES]


@pytest.mark.parametrize("attack,route", CASES, ids=[f"{a[0]}: {route_id(r)}" for a, r in CASES])
def test_open_bind_refuses_every_route_without_the_token(open_server, attack, route):
    method, path = route
    headers, query = attack[1](open_server.token, open_server.session)
    reply = request(open_server.port, method, path + query, headers)
    if path in PUBLIC:
        assert reply.status != 401 or path == "/api/login"  # the sign-in route refuses with its own text
        assert reply.body != TOKEN_REQUIRED
    else:
        assert_token_refusal(reply)


# Forwarding headers on a loopback bind: a proxy in front of the server makes outside requests
# come from loopback, so such a request proves itself with the token like an outside one.
FORWARDING = [
    ("X-Forwarded-For", [("X-Forwarded-For", "203.0.113.7")]),
    ("Forwarded", [("Forwarded", "for=203.0.113.7;proto=https")]),
    ("X-Real-IP", [("X-Real-IP", "203.0.113.7")]),
    ("X-Forwarded-For naming loopback", [("X-Forwarded-For", "127.0.0.1")]),
    ("empty X-Forwarded-For", [("X-Forwarded-For", "")]),
    ("header name in other case", [("x-FORWARDED-for", "203.0.113.7")]),
]
FORWARD_CASES = [(f, r) for f in FORWARDING for r in ROUTES]


@pytest.mark.parametrize("forwarding,route", FORWARD_CASES,
                         ids=[f"{f[0]}: {route_id(r)}" for f, r in FORWARD_CASES])
def test_forwarded_requests_on_a_loopback_bind_need_the_token(loopback_server, forwarding, route):
    method, path = route
    reply = loopback_server.get(path, forwarding[1]) if method == "GET" else \
        request(loopback_server.port, method, path, forwarding[1])
    if path in PUBLIC:
        assert reply.body != TOKEN_REQUIRED
    else:
        assert_token_refusal(reply)


def test_a_request_hidden_in_a_chunked_body_is_never_served(loopback_server):
    """A proxy that honours Content-Length forwards the whole body; a server that reads it as
    chunked would serve the request after the last chunk as a local one, without the token."""
    port = loopback_server.port
    inner = f"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"
    body = "0\r\n\r\n" + inner
    outer = (f"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Forwarded-For: 203.0.113.9\r\n"
             f"Content-Length: {len(body)}\r\nTransfer-Encoding: chunked\r\n\r\n{body}")
    out = b""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(outer.encode())
        with contextlib.suppress(OSError):
            while chunk := s.recv(1 << 16):
                out += chunk
    assert re.findall(rb"HTTP/1\.1 (\d{3}) ", out) == [b"400"], out[:600]


# Paths that try to look public to the guard while the router finds a guarded route.
DISGUISES = ["/api/health/../history", "/api/health/%2e%2e/history", "//api/history", "/api/history/",
             "/api/health%00/../history", "/login/../api/config", "/./api/config", "/api/Config",
             "/api/health;/../history", "/mcp/", "/mcp/x", "/favicon.ico/../api/logs"]


@pytest.mark.parametrize("path", DISGUISES)
def test_disguised_paths_are_never_public(open_server, path):
    reply = request(open_server.port, "GET", path)
    assert reply.status in (401, 400, 404), reply.status
    assert b'"plates"' not in reply.body and b'"server"' not in reply.body


def test_the_token_opens_every_route(open_server):
    """The other side of the table: the same requests with the token are not refused by the guard."""
    token = ("Authorization", f"Bearer {open_server.token}")
    for method, path in ROUTES:
        if path == "/api/events" or method != "GET":
            continue  # the event stream never ends; changes are covered by their own suites
        reply = request(open_server.port, method, path, [token])
        assert reply.status != 401 or path == "/api/login", route_id((method, path))


def test_rotated_token_makes_old_token_and_cookie_stale(tmp_path):
    server = Server(tmp_path / "home", host="0.0.0.0")
    try:
        old_token, old_session = server.token, server.session
        env = {**os.environ, "VANTORIA_ANPR_HOME": str(server.home)}
        run = subprocess.run([BIN, "server", "token", "--rotate"], env=env, capture_output=True, text=True,
                             timeout=30)
        assert run.returncode == 0, run.stderr
        assert server.token != old_token
        # Deliberate: a running server keeps the token it started with until it is restarted.
        assert request(server.port, "GET", "/api/config", [("X-VT-ANPR-Token", old_token)]).status == 200
        assert_token_refusal(request(server.port, "GET", "/api/config", [("X-VT-ANPR-Token", server.token)]))
        server.stop()
        server = Server(server.home, host="0.0.0.0")
        for headers in ([("X-VT-ANPR-Token", old_token)], [("Authorization", f"Bearer {old_token}")],
                        [("Cookie", f"vt_anpr_session={old_session}")],
                        [("Cookie", f"vt_anpr_session={old_session}"), ("X-VT-ANPR", "1")]):
            assert_token_refusal(request(server.port, "GET", "/api/config", headers))
        assert request(server.port, "GET", "/api/config", [("Cookie", f"vt_anpr_session={server.session}")]).status \
            == 200
    finally:
        server.stop()
