"""The access guard as a client meets it, one table per attack class, on a loopback bind and on
a 0.0.0.0 bind contacted only at 127.0.0.1. Admitted requests reach /openapi.json (200) or a
route's own answer; refusals are compared byte for byte."""

import os
import resource
import socket
import time

import pytest

from server_fixtures import request

HOST_REFUSED = b'{"detail": "Host not allowed"}'
ORIGIN_REFUSED = b'{"detail": "Cross-origin request refused"}'
TOKEN_REQUIRED = b'{"detail": "API token required. Run on the server: vt-anpr server token"}'


def assert_refusal(reply, status, body):
    assert (reply.status, reply.body) == (status, body)
    assert reply.header("content-type") == "application/json"
    assert reply.header("content-length") == str(len(body))
    assert not [h for h in reply.header_names() if h.startswith("access-control-")]


# ---- Loopback bind -------------------------------------------------------------------------

LOOPBACK_HOSTS = [
    ("localhost with port", "localhost:{port}", 200),
    ("127.0.0.1 with port", "127.0.0.1:{port}", 200),
    ("[::1] with port", "[::1]:{port}", 200),
    ("upper case", "LOCALHOST:{port}", 200),
    ("other loopback address", "127.0.0.2:{port}", 403),
    ("private address", "192.168.1.10:{port}", 403),
    ("a name", "evil.example:{port}", 403),
    ("empty", "", 403),
]


@pytest.mark.parametrize("case,host,status", LOOPBACK_HOSTS, ids=[c[0] for c in LOOPBACK_HOSTS])
def test_loopback_host_check(loopback_server, case, host, status):
    reply = loopback_server.get("/openapi.json", host=host.format(port=loopback_server.port))
    if status == 403:
        assert_refusal(reply, 403, HOST_REFUSED)
    else:
        assert reply.status == 200


def test_missing_host_is_refused(loopback_server):
    assert_refusal(loopback_server.get("/api/health", host=None, version="HTTP/1.0"), 403, HOST_REFUSED)


ORIGINS = [
    ("own origin with trailing slash", "http://127.0.0.1:{port}/", 200, None),
    ("own origin over https", "https://127.0.0.1:{port}", 200, None),
    ("configured origin in other case", "https://app.example", 200, "https://app.example"),
    ("null", "null", 403, None),
    ("empty", "", 403, None),
    ("other site", "https://evil.example", 403, None),
    ("own host, other port", "http://127.0.0.1:1", 403, None),
]


@pytest.mark.parametrize("case,origin,status,allow", ORIGINS, ids=[c[0] for c in ORIGINS])
def test_origin_check(loopback_server, case, origin, status, allow):
    reply = loopback_server.get("/openapi.json", [("Origin", origin.format(port=loopback_server.port))])
    if status == 403:
        assert_refusal(reply, 403, ORIGIN_REFUSED)
        return
    assert reply.status == 200
    assert reply.header("access-control-allow-origin") == allow
    assert reply.header("access-control-expose-headers") == "Mcp-Session-Id"


def test_preflight(loopback_server):
    asked = [("Origin", "https://app.example"), ("Access-Control-Request-Method", "PUT"),
             ("Access-Control-Request-Headers", "X-Evil\u0000, X-VT-ANPR-Token")]
    reply = request(loopback_server.port, "OPTIONS", "/api/region", asked)
    assert (reply.status, reply.body) == (200, b"OK")
    assert reply.header("access-control-allow-origin") == "https://app.example"
    assert reply.header("access-control-allow-methods") == "GET, POST, PUT, DELETE, OPTIONS"
    # Any header is allowed, and what the request asked for is never echoed.
    assert reply.header("access-control-allow-headers") == "*, Authorization"

    # Without the method header it is no preflight: authenticated (loopback) and routed.
    reply = request(loopback_server.port, "OPTIONS", "/api/region", [("Origin", "https://app.example")])
    assert reply.status == 405


FORWARDED = [
    ("X-Forwarded-For", "203.0.113.7"),
    ("Forwarded", "for=203.0.113.7"),
    ("X-Real-IP", "203.0.113.7"),
]


@pytest.mark.parametrize("name,value", FORWARDED, ids=[f[0] for f in FORWARDED])
def test_forwarded_request_on_loopback_needs_the_token(loopback_server, name, value):
    assert_refusal(loopback_server.get("/openapi.json", [(name, value)]), 401, TOKEN_REQUIRED)
    token = ("X-VT-ANPR-Token", loopback_server.token)
    assert loopback_server.get("/openapi.json", [(name, value), token]).status == 200
    health = loopback_server.get("/api/health", [(name, value)])
    assert health.status == 200 and b"config_dir" not in health.body  # public keys only


# ---- Bound beyond loopback ----------------------------------------------------------------

PUBLIC = [
    ("GET", "/api/health", 200),
    ("GET", "/login", 200),
    ("POST", "/api/login", 401),
    ("GET", "/favicon.ico", 404),
    ("GET", "/", 200),
]


@pytest.mark.parametrize("method,path,status", PUBLIC, ids=[p[1] for p in PUBLIC])
def test_public_paths_need_no_token(open_server, method, path, status):
    assert request(open_server.port, method, path).status == status


@pytest.mark.parametrize("path", ["/docs", "/redoc", "/openapi.json", "/mcp", "/login/", "/api/regions",
                                  "/docs/swagger-ui-bundle.js", "/API/HEALTH"])
def test_other_paths_need_the_token(open_server, path):
    assert_refusal(open_server.get(path), 401, TOKEN_REQUIRED)


def token_cases():
    # (case, method, headers(token, session), status)
    return [
        ("bearer", "GET", lambda t, s: [("Authorization", f"Bearer {t}")], 200),
        ("bearer lower case, padded", "GET", lambda t, s: [("Authorization", f"bearer    {t}  ")], 200),
        ("BEARER upper case", "GET", lambda t, s: [("Authorization", f"BEARER {t}")], 200),
        ("token header", "GET", lambda t, s: [("X-VT-ANPR-Token", t)], 200),
        ("token header, name in other case", "GET", lambda t, s: [("x-vt-anpr-token", t)], 200),
        ("token header authenticates a POST", "POST", lambda t, s: [("X-VT-ANPR-Token", t)], 200),
        ("basic scheme", "GET", lambda t, s: [("Authorization", f"Basic {t}")], 401),
        ("wrong token", "GET", lambda t, s: [("Authorization", f"Bearer {t}x")], 401),
        ("token prefix", "GET", lambda t, s: [("Authorization", f"Bearer {t[:-1]}")], 401),
        ("empty bearer", "GET", lambda t, s: [("Authorization", "Bearer ")], 401),
        ("empty token header", "GET", lambda t, s: [("X-VT-ANPR-Token", "")], 401),
        ("two Authorization headers, last wrong", "GET",
         lambda t, s: [("Authorization", f"Bearer {t}"), ("Authorization", "Bearer nope")], 401),
        ("two Authorization headers, last right", "GET",
         lambda t, s: [("Authorization", "Bearer nope"), ("Authorization", f"Bearer {t}")], 200),
        ("REMOTE_ADDR header", "GET", lambda t, s: [("REMOTE_ADDR", "127.0.0.1")], 401),
        ("X-Real-IP header", "GET", lambda t, s: [("X-Real-IP", "127.0.0.1")], 401),
        ("cookie on GET", "GET", lambda t, s: [("Cookie", f"vt_anpr_session={s}")], 200),
        ("cookie on HEAD", "HEAD", lambda t, s: [("Cookie", f"vt_anpr_session={s}")], 200),
        ("cookie second", "GET", lambda t, s: [("Cookie", f"theme=dark; vt_anpr_session={s}")], 200),
        ("cookie with space before =", "GET", lambda t, s: [("Cookie", f"vt_anpr_session ={s}")], 401),
        ("wrong cookie", "GET", lambda t, s: [("Cookie", "vt_anpr_session=" + "0" * 64)], 401),
        ("cookie on POST", "POST", lambda t, s: [("Cookie", f"vt_anpr_session={s}")], 401),
        ("cookie on POST with X-VT-ANPR 1", "POST",
         lambda t, s: [("Cookie", f"vt_anpr_session={s}"), ("X-VT-ANPR", "1")], 200),
        ("cookie on POST with X-VT-ANPR true", "POST",
         lambda t, s: [("Cookie", f"vt_anpr_session={s}"), ("X-VT-ANPR", "true")], 401),
        ("cookie on DELETE with X-VT-ANPR 1", "DELETE",  # past the guard: the entry does not exist
         lambda t, s: [("Cookie", f"vt_anpr_session={s}"), ("X-VT-ANPR", "1")], 404),
    ]


@pytest.mark.parametrize("case,method,headers,status", token_cases(), ids=[c[0] for c in token_cases()])
def test_token_and_cookie(open_server, case, method, headers, status):
    path = {"GET": "/openapi.json", "HEAD": "/openapi.json", "POST": "/api/alerts/read",
            "DELETE": "/api/watchlist/3"}[method]
    reply = request(open_server.port, method, path, headers(open_server.token, open_server.session))
    if status == 401:
        assert_refusal(reply, 401, TOKEN_REQUIRED)
    else:
        assert reply.status == status


def test_open_bind_makes_no_host_check_and_warns(open_server):
    token = ("X-VT-ANPR-Token", open_server.token)
    assert open_server.get("/openapi.json", [token], host="192.168.1.10:8000").status == 200
    assert "Bound beyond this machine: requests need the API token (vt-anpr server token)" in open_server.output()


def test_health_shows_public_keys_without_token(open_server):
    import json
    public = json.loads(open_server.get("/api/health?detailed=true").body)
    assert list(public) == ["server_id", "status", "version", "sdk_version", "models_loaded", "started_by",
                            "detector_version", "ocr_version", "uptime"]
    full = json.loads(open_server.get("/api/health", [("Authorization", f"Bearer {open_server.token}")]).body)
    assert len(full) == 25


# ---- What the HTTP library must hold against -----------------------------------------------

def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def test_chunked_body_past_the_limit_is_refused_without_growing(loopback_server):
    before = rss_kib(loopback_server.proc.pid)
    s = socket.create_connection(("127.0.0.1", loopback_server.port), timeout=10)
    s.sendall(f"POST /api/anpr/binary HTTP/1.1\r\nHost: 127.0.0.1:{loopback_server.port}\r\n"
              "Transfer-Encoding: chunked\r\n\r\n".encode())
    piece = b"%x\r\n" % (1 << 20) + b"x" * (1 << 20) + b"\r\n"
    try:
        for _ in range(48):  # 48 MiB, past the 32 MiB limit, never ended
            s.sendall(piece)
    except OSError:
        pass
    reply = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    except OSError:
        pass
    s.close()
    assert reply.startswith(b"HTTP/1.1 413 ")
    assert reply.endswith(b'{\n  "detail": "Request body too large"\n}')
    if not os.environ.get("VT_SANITIZE"):  # AddressSanitizer holds freed blocks back in quarantine
        assert rss_kib(loopback_server.proc.pid) - before < 40 * 1024  # never the 32 MiB body plus more


def test_announced_body_past_the_limit_is_refused_at_once(loopback_server):
    s = socket.create_connection(("127.0.0.1", loopback_server.port), timeout=10)
    s.sendall(f"POST /api/anpr/binary HTTP/1.1\r\nHost: 127.0.0.1:{loopback_server.port}\r\n"
              f"Content-Length: {33 * 1024 * 1024}\r\n\r\n".encode())
    assert s.recv(65536).startswith(b"HTTP/1.1 413 ")
    s.close()


@pytest.mark.parametrize("extra", [[("X-A", "b")] * 10000, [("X-A", "a" * (1 << 20))]],
                         ids=["10,000 header lines", "1 MB header line"])
def test_oversized_headers_are_refused(loopback_server, extra):
    try:
        reply = loopback_server.get("/api/health", extra)
        assert reply.status in (400, 413, 431)
    except ConnectionResetError:
        pass
    assert loopback_server.get("/api/health").status == 200


def test_client_trickling_a_request_is_dropped(loopback_server):
    s = socket.create_connection(("127.0.0.1", loopback_server.port), timeout=60)
    start = time.monotonic()
    dropped = None
    try:
        for byte in b"GET /api/health HTTP/1.1\r\nX-Slow: " + b"a" * 100:
            s.sendall(bytes([byte]))
            time.sleep(1)
            if time.monotonic() - start > 50:
                break
    except OSError:
        dropped = time.monotonic() - start
    s.close()
    assert dropped is not None and 25 < dropped < 40
