"""Cross-site: pages of other sites reaching the server through the browser. DNS rebinding (a
name of the attacker's that resolves to 127.0.0.1) and foreign origins on the dashboard, the API
and MCP; state-changing requests sent the way a page sends them (the session cookie, no
X-VT-ANPR header)."""

import pytest

from server_routes import all_routes, route_id
import server_fixtures
from server_fixtures import request

HOST_REFUSED = b'{"detail": "Host not allowed"}'
ORIGIN_REFUSED = b'{"detail": "Cross-origin request refused"}'
TOKEN_REQUIRED = b'{"detail": "API token required. Run on the server: vt-anpr server token"}'

TARGETS = [("GET", "/"), ("GET", "/api/history"), ("POST", "/api/alerts/read"), ("POST", "/mcp")]
TARGET_IDS = [route_id(t) for t in TARGETS]


def assert_refused(reply, body):
    assert (reply.status, reply.body) == (403, body)
    assert not [h for h in reply.header_names() if h.startswith("access-control-")]


# Host values a rebinding page makes the browser send to a loopback bind: always the name or
# address of the page's own URL.
REBINDING_HOSTS = [
    ("attacker's name", "rebind.evil.example:{port}", 403),
    ("attacker's name without port", "rebind.evil.example", 403),
    ("name that embeds localhost", "localhost.evil.example:{port}", 403),
    ("name that embeds 127.0.0.1", "127.0.0.1.nip.example:{port}", 403),
    ("localhost with a trailing dot", "localhost.:{port}", 403),
    ("unspecified address", "0.0.0.0:{port}", 403),
    ("IPv4-mapped loopback", "[::ffff:127.0.0.1]:{port}", 403),
    ("decimal loopback", "2130706433:{port}", 403),
    ("other loopback address", "127.0.0.2:{port}", 403),
    # Deliberate: no browser sends these (a Host is one name and port), and a program that can
    # is already on this machine; the host is the text before the one ":".
    ("credentials after the port (no browser sends it)", "localhost:{port}@evil.example", 200),
    ("two Host values in one (no browser sends it)", "localhost:{port}, evil.example", 200),
]
HOST_CASES = [(h, t) for h in REBINDING_HOSTS for t in TARGETS]


@pytest.mark.parametrize("host,target", HOST_CASES, ids=[f"{h[0]}: {route_id(t)}" for h, t in HOST_CASES])
def test_rebinding_host_on_a_loopback_bind(loopback_server, host, target):
    reply = request(loopback_server.port, target[0], target[1], [("Content-Type", "application/json")],
                    host=host[1].format(port=loopback_server.port), body=b"{}")
    if host[2] == 403:
        assert_refused(reply, HOST_REFUSED)
    else:
        assert reply.body != HOST_REFUSED


# Origins of other sites, some dressed as the server's own.
FOREIGN_ORIGINS = [
    ("other site", "https://evil.example"),
    ("null (sandboxed frame, file page)", "null"),
    ("own host, other port", "http://127.0.0.1:1"),
    ("own origin as a prefix", "http://127.0.0.1:{port}.evil.example"),
    ("own origin after credentials", "http://127.0.0.1:{port}@evil.example"),
    ("localhost as a subdomain", "http://localhost.evil.example:{port}"),
    ("other scheme", "file://127.0.0.1:{port}"),
    ("configured origin with a path", "https://app.example/evil"),
    ("configured origin, other port", "https://app.example:444"),
]
ORIGIN_CASES = [(o, t) for o in FOREIGN_ORIGINS for t in TARGETS]


@pytest.mark.parametrize("origin,target", ORIGIN_CASES, ids=[f"{o[0]}: {route_id(t)}" for o, t in ORIGIN_CASES])
def test_foreign_origin_is_refused_on_a_loopback_bind(loopback_server, origin, target):
    headers = [("Origin", origin[1].format(port=loopback_server.port)), ("Content-Type", "application/json")]
    reply = request(loopback_server.port, target[0], target[1], headers, body=b"{}")
    assert_refused(reply, ORIGIN_REFUSED)


@pytest.mark.parametrize("origin,target", ORIGIN_CASES, ids=[f"{o[0]}: {route_id(t)}" for o, t in ORIGIN_CASES])
def test_foreign_origin_is_refused_on_an_open_bind_even_with_the_token(open_server, origin, target):
    headers = [("Origin", origin[1].format(port=open_server.port)), ("Content-Type", "application/json"),
               ("Cookie", f"vt_anpr_session={open_server.session}"), ("X-VT-ANPR", "1")]
    reply = request(open_server.port, target[0], target[1], headers, body=b"{}")
    assert_refused(reply, ORIGIN_REFUSED)


def test_foreign_preflight_is_refused(loopback_server):
    asked = [("Origin", "https://evil.example"), ("Access-Control-Request-Method", "POST"),
             ("Access-Control-Request-Headers", "X-VT-ANPR")]
    for path in ("/api/alerts/read", "/mcp", "/"):
        assert_refused(request(loopback_server.port, "OPTIONS", path, asked), ORIGIN_REFUSED)


def test_open_bind_checks_no_host_and_still_needs_the_token(open_server):
    """Deliberate: beyond loopback any Host may be right (names, proxies), so the token decides."""
    for host in ("rebind.evil.example", "10.0.0.5:8000"):
        assert request(open_server.port, "GET", "/api/history", host=host).body == TOKEN_REQUIRED


# A page of another site can make the browser send the cookie but can never add a custom
# header without a preflight, which the origin check refuses.
CHANGING = [r for r in all_routes() if r[0] != "GET"]
PAGE_FORMS = [
    ("form post", [("Content-Type", "application/x-www-form-urlencoded")], b"region=korea"),
    ("text/plain post", [("Content-Type", "text/plain")], b'{"region": "korea"}'),
    ("multipart form", [("Content-Type", "multipart/form-data; boundary=b")], b"--b--\r\n"),
    ("marker with another value", [("Content-Type", "application/json"), ("X-VT-ANPR", "true")], b"{}"),
    ("marker empty", [("Content-Type", "application/json"), ("X-VT-ANPR", "")], b"{}"),
    ("method override to GET", [("X-HTTP-Method-Override", "GET"), ("X-Method-Override", "GET")], b"{}"),
]
PAGE_CASES = [(f, r) for f in PAGE_FORMS for r in CHANGING]


@pytest.mark.parametrize("form,route", PAGE_CASES, ids=[f"{f[0]}: {route_id(r)}" for f, r in PAGE_CASES])
def test_changes_sent_as_a_page_would_are_refused(open_server, form, route):
    headers = [("Cookie", f"vt_anpr_session={open_server.session}"), *form[1]]
    reply = request(open_server.port, route[0], route[1], headers, body=form[2])
    if route[1] == "/api/login":
        assert reply.status in (400, 401) and reply.header("set-cookie") is None  # needs the token itself
    else:
        assert (reply.status, reply.body) == (401, TOKEN_REQUIRED)


# A framing page could steer clicks onto the dashboard's buttons (a loopback dashboard needs no
# sign-in), so no page may be shown inside another site's frame; on an open bind the login page
# and the documentation, which need no token, say the same.
FRAMED_PAGES = [
    ("dashboard", "loopback_server", "/"),
    ("login page", "loopback_server", "/login"),
    ("API documentation", "loopback_server", "/docs"),
    ("ReDoc page", "loopback_server", "/redoc"),
    ("JSON answer", "loopback_server", "/api/health"),
    ("login page beyond loopback", "open_server", "/login"),
]


@pytest.mark.parametrize("fixture,path", [p[1:] for p in FRAMED_PAGES], ids=[p[0] for p in FRAMED_PAGES])
def test_pages_refuse_to_be_framed(request, fixture, path):
    server = request.getfixturevalue(fixture)  # pytest's own request fixture, not the helper
    reply = server_fixtures.request(server.port, "GET", path)
    assert reply.status == 200, reply.body[:200]
    assert reply.header("x-frame-options") == "DENY"
    assert reply.header("content-security-policy") == "frame-ancestors 'none'"
