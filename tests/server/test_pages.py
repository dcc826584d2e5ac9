"""The sign-in page, the sign-in exchange and the dashboard route, as a browser or curl meets
them: on a loopback bind and on a 0.0.0.0 bind contacted only at 127.0.0.1."""

import json
import os
import re
from pathlib import Path

import pytest

from server_fixtures import request

PAGE = (Path(os.environ["VT_SOURCE_DIR"]) / "src/server/templates/dashboard.html").read_bytes()
FAILED = "Sign-in failed. On the server run: vt-anpr server token"
HINT = (b'<h2>Vantoria ANPR Server</h2>\n'
        b'<p>This server is reachable from the network, so the dashboard needs a sign-in link.</p>\n'
        b'<p>On the server, run <code>vt-anpr server token</code> and open the link it prints.</p>')
HEAD = b'<head><meta charset="utf-8"><title>Vantoria ANPR</title></head>'
BODY = b'<body style="font-family:sans-serif;padding:2em">'


def post_login(server, body, headers=(("Content-Type", "application/json"), ("X-VT-ANPR", "1"))):
    data = body if isinstance(body, bytes) else body.encode()
    return request(server.port, "POST", "/api/login", list(headers), data, addr=server.addr)


def cookie_attributes(reply):
    cookies = [v for k, v in reply.headers if k.lower() == "set-cookie"]
    assert len(cookies) == 1
    name_value, *attrs = [a.strip() for a in cookies[0].split(";")]
    name, _, value = name_value.partition("=")
    return name, value, {a.partition("=")[0].lower(): a.partition("=")[2] for a in attrs}


@pytest.mark.parametrize("bind", ["loopback_server", "open_server"])
def test_login_page_is_the_fixed_document(request_fixture, bind):
    server = request_fixture(bind)
    reply = server.get("/login")
    assert reply.status == 200 and reply.header("content-type").startswith("text/html")
    body = reply.body
    assert body.startswith(b"<!DOCTYPE html>") and HEAD in body and BODY in body
    assert body.count(b"<script>") == 1 and b'<p id="m">Signing in...</p>' in body
    script = body.decode().split("<script>")[1]
    for piece in ['new URLSearchParams(location.hash.slice(1)).get("t")', "history.replaceState(null, \"\", location.pathname)",
                  '"/api/login"', '"Content-Type": "application/json"', '"X-VT-ANPR": "1"',
                  "JSON.stringify({token: t})", 'location.replace("/")', f'"{FAILED}"']:
        assert piece in script


@pytest.fixture
def request_fixture(request):
    return request.getfixturevalue


def refusals(token):
    # (case, body, headers)
    good = (("Content-Type", "application/json"), ("X-VT-ANPR", "1"))
    return [
        ("right token without X-VT-ANPR", json.dumps({"token": token}), good[:1]),
        ("right token with X-VT-ANPR true", json.dumps({"token": token}), (good[0], ("X-VT-ANPR", "true"))),
        ("wrong token", json.dumps({"token": token + "x"}), good),
        ("token prefix", json.dumps({"token": token[:-1]}), good),
        ("token with spaces", json.dumps({"token": f" {token} "}), good),
        ("empty token", '{"token": ""}', good),
        ("no token member", "{}", good),
        ("token as a list", json.dumps({"token": [token]}), good),
        ("not JSON", "token=" + token, good),
        ("empty body", "", good),
        ("null", "null", good),
        ("array", "[1]", good),
        ("array holding the object", json.dumps([{"token": token}]), good),
        ("string", '"x"', good),
        ("the token as a JSON string", json.dumps(token), good),
        ("number", "7", good),
        ("truncated JSON", '{"token": "' + token, good),
    ]


@pytest.mark.parametrize("bind", ["loopback_server", "open_server"])
def test_every_refused_sign_in_is_401_without_cookie(request_fixture, bind):
    server = request_fixture(bind)
    for case, body, headers in refusals(server.token):
        reply = post_login(server, body, headers)
        assert (reply.status, json.loads(reply.body)) == (401, {"detail": "Sign-in failed"}), case
        assert "set-cookie" not in reply.header_names(), case


@pytest.mark.parametrize("bind", ["loopback_server", "open_server"])
def test_sign_in_sets_the_session_cookie(request_fixture, bind):
    server = request_fixture(bind)
    values = []
    for _ in range(2):
        reply = post_login(server, json.dumps({"token": server.token}))
        assert (reply.status, json.loads(reply.body)) == (200, {"success": True})
        name, value, attrs = cookie_attributes(reply)
        assert name == "vt_anpr_session"
        assert attrs == {"httponly": "", "max-age": "2592000", "path": "/", "samesite": "strict"}
        values.append(value)
    assert values[0] == values[1] == server.session and re.fullmatch(r"[0-9a-f]{64}", values[0])


def test_the_cookie_opens_the_dashboard_and_the_api(open_server):
    reply = post_login(open_server, json.dumps({"token": open_server.token}))
    _, value, _ = cookie_attributes(reply)
    cookie = [("Cookie", f"vt_anpr_session={value}")]
    assert open_server.get("/", cookie).body == PAGE
    assert open_server.get("/openapi.json", cookie).status == 200


def dashboard_cases():
    # (bind, case, headers(token, session), expected body: "page" or "hint")
    return [
        ("loopback_server", "no sign-in on loopback", lambda t, s: [], "page"),
        ("open_server", "no cookie", lambda t, s: [], "hint"),
        ("open_server", "session cookie", lambda t, s: [("Cookie", f"vt_anpr_session={s}")], "page"),
        ("open_server", "bearer token", lambda t, s: [("Authorization", f"Bearer {t}")], "page"),
        ("open_server", "wrong cookie", lambda t, s: [("Cookie", "vt_anpr_session=" + "0" * 64)], "hint"),
        ("open_server", "the token as cookie", lambda t, s: [("Cookie", f"vt_anpr_session={t}")], "hint"),
        ("open_server", "token in the query", lambda t, s: [], "hint"),
    ]


@pytest.mark.parametrize("bind,case,headers,expected", dashboard_cases(), ids=[c[1] for c in dashboard_cases()])
def test_dashboard_or_hint(request_fixture, bind, case, headers, expected):
    server = request_fixture(bind)
    path = f"/?token={server.token}" if case == "token in the query" else "/"
    reply = server.get(path, headers(server.token, server.session))
    assert reply.status == 200 and reply.header("content-type").startswith("text/html")
    if expected == "page":
        assert reply.body == PAGE
    else:
        assert HEAD in reply.body and BODY in reply.body and HINT in reply.body
        assert reply.body.startswith(b"<!DOCTYPE html>") and PAGE not in reply.body
