"""Size: requests too large in some way. Each row is an attack with its refusal; after every row
the server is alive and answers, and its memory stays bounded."""

import base64
import contextlib
import json
import os
import re
import socket
import struct
import threading
import time
import zlib
from pathlib import Path

import pytest

from server_fixtures import Server, request

SOURCE = Path(os.environ.get("VT_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SAMPLE = (SOURCE / "models" / "sample.jpg").read_bytes()
LIMIT = 32 << 20
BOUNDARY = "vtsizeboundary"
REFUSALS = (400, 413, 422, 431)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("size") / "home")
    s.wait_ready()
    yield s
    s.stop()


def rss_kib(server):
    for line in open(f"/proc/{server.proc.pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def alive(server):
    assert server.proc.poll() is None, server.errlog.read_text()[-2000:]
    assert server.get("/api/health").status == 200


def raw(server, data, timeout=30):
    """Sends bytes as they are on one connection; everything the server answers until it closes."""
    out = b""
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:  # the server may answer and close before reading everything
            pass
        try:
            while chunk := s.recv(1 << 16):
                out += chunk
        except OSError:
            pass
    return out


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else None


def multipart(parts):
    """parts: (field, filename or None, bytes)."""
    body = b""
    for field, filename, data in parts:
        name = f'; filename="{filename}"' if filename is not None else ""
        body += f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{field}"{name}\r\n\r\n'.encode() + data + b"\r\n"
    return body + f"--{BOUNDARY}--\r\n".encode()


MULTIPART = f"multipart/form-data; boundary={BOUNDARY}"


# ---- Bodies over the limit ----------------------------------------------------------------------

ROUTES = [("POST", "/api/anpr", MULTIPART), ("POST", "/api/anpr/base64", "application/json"),
          ("POST", "/api/anpr/mmc/batch", MULTIPART), ("POST", "/api/anpr/url", "application/json"),
          ("POST", "/mcp", "application/json"), ("POST", "/api/watchlist", "application/json"),
          ("PUT", "/api/region", "application/json"), ("POST", "/api/login", "application/json")]


@pytest.mark.parametrize("method,path,ctype", ROUTES, ids=[f"announced to {r[1]}" for r in ROUTES])
def test_announced_body_over_the_limit(server, method, path, ctype):
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nContent-Type: {ctype}\r\n"
            f"Accept: application/json, text/event-stream\r\nContent-Length: {LIMIT + 1}\r\n\r\n").encode()
    reply = raw(server, head)
    assert status_of(reply) == 413 and reply.endswith(b'"Request body too large"\n}'), reply[:300]
    alive(server)


@pytest.mark.parametrize("method,path,ctype", ROUTES[:5], ids=[f"chunked to {r[1]}" for r in ROUTES[:5]])
def test_chunked_body_over_the_limit(server, method, path, ctype):
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nContent-Type: {ctype}\r\n"
            "Accept: application/json, text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
    piece = b"%x\r\n" % (1 << 20) + b"a" * (1 << 20) + b"\r\n"
    reply = raw(server, head + piece * 34 + b"0\r\n\r\n")
    assert status_of(reply) == 413, reply[:300]
    alive(server)


# ---- Batches over the cap ---------------------------------------------------------------------

BATCHES = [
    ("65 images", 65, b"x"),
    ("1000 images", 1000, b"x"),
    ("10000 empty images", 10000, b""),
]


@pytest.mark.parametrize("route", ["/api/anpr/batch", "/api/anpr/mmc/batch"])
@pytest.mark.parametrize("count,data", [b[1:] for b in BATCHES], ids=[b[0] for b in BATCHES])
def test_batch_over_the_cap(server, route, count, data):
    status, _, body = server.request("POST", route, multipart([("images", f"{i}.jpg", data) for i in range(count)]),
                                     {"Content-Type": MULTIPART})
    assert status == 413 and json.loads(body) == {"detail": "Too many images in one batch (at most 64)"}
    alive(server)


def test_batch_at_the_cap_is_answered(server):
    status, _, body = server.request("POST", "/api/anpr/batch", multipart([("images", f"{i}.jpg", b"x")
                                                                           for i in range(64)]),
                                     {"Content-Type": MULTIPART})
    assert status == 200 and json.loads(body)["total_images"] == 64


# ---- Decompression bombs: a few KB declaring 60000 x 60000 pixels -------------------------------

def png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = zlib.compress(b"\0" * (1 << 16), 9)  # a few KB that inflate to more
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", rows * 8) + chunk(b"IEND", b""))


def jpeg(width, height):
    """The sample photograph with its frame header declaring another size."""
    data = bytearray(SAMPLE)
    at = 2
    while data[at] == 0xFF and data[at + 1] not in (0xC0, 0xC1, 0xC2):
        at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    data[at + 5:at + 9] = struct.pack(">HH", height, width)
    return bytes(data)


def bmp(width, height):
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54 + 4096, 0, 0, 54) + header + b"\0" * 4096


def webp(width, height):
    vp8x = b"VP8X" + struct.pack("<I", 10) + b"\0\0\0\0" + (width - 1).to_bytes(3, "little") + \
        (height - 1).to_bytes(3, "little")
    return b"RIFF" + struct.pack("<I", 4 + len(vp8x) + 4096) + b"WEBP" + vp8x + b"\0" * 4096


def tiff(width, height):
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
               (273, 4, 1, 8 + 2 + 12 * 8 + 4), (277, 3, 1, 1), (279, 4, 1, 4096)]
    ifd = struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries) + b"\0\0\0\0"
    return b"II*\0" + struct.pack("<I", 8) + ifd + b"\0" * 4096


def pnm(width, height):
    return f"P6\n{width} {height}\n255\n".encode() + b"\0" * 4096


BOMBS = [
    ("PNG 60000x60000", png(60000, 60000)),
    ("PNG one pixel over the limit", png(10001, 10000)),
    ("PNG 2^31-1 square", png(2**31 - 1, 2**31 - 1)),
    ("JPEG 60000x60000", jpeg(60000, 60000)),
    ("JPEG 65535x65535", jpeg(65535, 65535)),
    ("BMP 60000x60000", bmp(60000, 60000)),
    ("BMP negative height", bmp(60000, -60000)),
    ("WebP 16384x16384", webp(16384, 16384)),
    ("TIFF 60000x60000", tiff(60000, 60000)),
    ("PNM 60000x60000", pnm(60000, 60000)),
]
BOMB_INPUTS = ["/api/anpr/binary", "/api/anpr/base64", "/api/anpr", "/api/anpr/batch", "mcp"]


def send_image(server, where, data):
    """(refused, error text): a bomb is a failed recognition on every input, or an MCP error."""
    if where == "mcp":
        accept = {"Accept": "application/json, text/event-stream"}
        status, headers, body = server.request("POST", "/mcp", {
            "jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}},
            accept)
        session = {"Mcp-Session-Id": dict((k.lower(), v) for k, v in headers)["mcp-session-id"], **accept}
        server.request("POST", "/mcp", {"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
        status, _, body = server.request("POST", "/mcp", {
            "jsonrpc": "2.0", "id": 2, "method": "tools/call",
            "params": {"name": "detect_plate", "arguments": {"image_base64": base64.b64encode(data).decode()}}},
            session)
        result = json.loads(body)["result"]
        return result["isError"], json.loads(result["content"][0]["text"]).get("error", "")
    if where == "/api/anpr/binary":
        status, _, body = server.request("POST", where, data, {"Content-Type": "application/octet-stream"})
    elif where == "/api/anpr/base64":
        status, _, body = server.request("POST", where, {"image": base64.b64encode(data).decode()})
    else:
        field = "images" if where.endswith("batch") else "image"
        status, _, body = server.request("POST", where, multipart([(field, "bomb.img", data)]),
                                         {"Content-Type": MULTIPART})
    reply = json.loads(body)
    if where.endswith("batch"):
        reply = reply["results"][0]
    if status != 200:
        return status in REFUSALS, str(reply.get("detail"))
    return reply["success"] is False, str(reply.get("error"))


@pytest.mark.parametrize("data", [b[1] for b in BOMBS], ids=[b[0] for b in BOMBS])
def test_decompression_bomb_is_refused_before_decoding(server, data):
    assert len(data) < 128 * 1024
    before = rss_kib(server)
    for where in BOMB_INPUTS:
        refused, text = send_image(server, where, data)
        assert refused, (where, text)
        assert "exceeds the limit" in text or "image" in text.lower(), (where, text)
    # Never the gigabytes the header declares (a sanitizer build keeps freed memory a while).
    assert rss_kib(server) - before < 256 * 1024
    alive(server)


# ---- Deeply nested JSON -----------------------------------------------------------------------

NESTED = [
    ("100000 arrays", b"[" * 100000 + b"]" * 100000),
    ("100000 objects", b'{"a":' * 100000 + b"1" + b"}" * 100000),
    ("100000 arrays never closed", b"[" * 100000),
    ("100000 arrays in a field", b'{"url": ' + b"[" * 100000 + b"]" * 100000 + b"}"),
    ("100000 arrays in MCP arguments", b'{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": '
     b'"detect_plate", "arguments": {"image_base64": ' + b"[" * 100000 + b"]" * 100000 + b"}}}"),
    ("1001 arrays", b"[" * 1001 + b"]" * 1001),
]
NESTED_ROUTES = ["/api/anpr/url", "/api/anpr/base64", "/api/watchlist", "/api/login", "/api/region", "/mcp",
                 "/api/history/batch-delete", "/api/models", "/api/threads", "/api/mmc/backend"]
PUT_ROUTES = {"/api/region", "/api/models", "/api/threads", "/api/mmc/backend"}


@pytest.mark.parametrize("body", [n[1] for n in NESTED], ids=[n[0] for n in NESTED])
def test_deeply_nested_json(server, body):
    for path in NESTED_ROUTES:
        status, _, data = server.request("PUT" if path in PUT_ROUTES else "POST", path, body,
                                         {"Content-Type": "application/json",
                                          "Accept": "application/json, text/event-stream"})
        # The URL route answers a body it cannot read as a failed recognition, sign-in as a failed
        # sign-in.
        failed = path == "/api/anpr/url" and status == 200 and json.loads(data)["success"] is False
        failed |= path == "/api/login" and status == 401 and json.loads(data) == {"detail": "Sign-in failed"}
        assert status in REFUSALS or failed, (path, status, data[:300])
        assert len(data) < 64 * 1024, (path, data[:300])  # the body is not echoed back
        alive(server)


# ---- Huge headers, long request lines, pipelining ---------------------------------------------

HEADERS = [
    ("64 KB cookie", [("Cookie", "vt_session=" + "a" * 65536)]),
    ("64 KB header name", [("X-" + "a" * 65536, "1")]),
    ("64 KB Host", [("X-Pad", "1")], "h" * 65536),
    ("200 headers of 1 KB", [(f"X-H{i}", "b" * 1024) for i in range(200)]),
]


@pytest.mark.parametrize("case", HEADERS, ids=[h[0] for h in HEADERS])
def test_huge_headers(server, case):
    try:
        reply = request(server.port, "GET", "/api/health", case[1], host=case[2] if len(case) > 2 else "default")
        assert reply.status in REFUSALS, reply.status
    except ConnectionResetError:
        pass
    alive(server)


@pytest.mark.parametrize("length", [8 * 1024, 64 * 1024, 1 << 20], ids=["8 KB", "64 KB", "1 MB"])
def test_long_request_line(server, length):
    try:
        reply = request(server.port, "GET", "/api/history?q=" + "a" * length)
        assert reply.status in REFUSALS + (200, 414), reply.status
    except ConnectionResetError:
        pass
    alive(server)


def pipelined(server, data, count):
    """Sends data on one connection while reading; the answers' statuses until count or the close."""
    def send(s):
        try:
            s.sendall(data)
        except OSError:  # closed after an answer that ends the connection
            pass

    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        sender = threading.Thread(target=send, args=(s,))
        sender.start()
        out = b""
        try:
            while len(re.findall(rb"HTTP/1\.1 \d{3} ", out)) < count and (chunk := s.recv(1 << 16)):
                out += chunk
        except OSError:
            pass
        with contextlib.suppress(OSError):
            s.shutdown(socket.SHUT_RDWR)
        sender.join()
    return [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", out)]


PIPELINES = [
    ("2000 health checks", "GET /api/health HTTP/1.1\r\nHost: h\r\n\r\n", 2000, 200, True),
    ("1000 small puts", 'PUT /api/region HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n'
     'Content-Length: 18\r\n\r\n{"region": "univ"}', 1000, 200, True),
    # An error answer closes the connection: the rest is never read.
    ("5000 requests for a missing path", "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n", 5000, 404, False),
]


@pytest.mark.parametrize("text,count,status,all_answered", [p[1:] for p in PIPELINES], ids=[p[0] for p in PIPELINES])
def test_pipelined_requests_on_one_connection(server, text, count, status, all_answered):
    before = rss_kib(server)
    statuses = pipelined(server, text.replace("Host: h", f"Host: 127.0.0.1:{server.port}").encode() * count, count)
    assert statuses and set(statuses) == {status}
    assert len(statuses) == count if all_answered else 1 <= len(statuses) < count
    if not os.environ.get("VT_SANITIZE"):  # AddressSanitizer holds freed blocks back in quarantine
        assert rss_kib(server) - before < 32 * 1024
    alive(server)


# ---- Multipart bodies of many parts -----------------------------------------------------------

MANY_PARTS = [
    ("10000 small fields", [("note", None, b"x")] * 10000),
    ("20000 empty fields beside one image", [("image", "a.jpg", SAMPLE)] + [("z", None, b"")] * 20000),
    ("10000 region fields", [("region", None, b"univ")] * 10000),
    ("one part with 10000 header lines", None),
    ("no closing boundary", None),
]


def many_parts_body(name, parts):
    if name == "one part with 10000 header lines":
        head = "".join(f"X-H{i}: v\r\n" for i in range(10000))
        return (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="image"; filename="a.jpg"\r\n{head}\r\n'
                .encode() + SAMPLE + f"\r\n--{BOUNDARY}--\r\n".encode())
    if name == "no closing boundary":
        return multipart([("image", "a.jpg", SAMPLE)])[:-len(BOUNDARY) - 6]
    return multipart(parts)


@pytest.mark.parametrize("name,parts", MANY_PARTS, ids=[m[0] for m in MANY_PARTS])
def test_multipart_with_many_parts(server, name, parts):
    body = many_parts_body(name, parts)
    assert len(body) < LIMIT
    status, _, data = server.request("POST", "/api/anpr", body, {"Content-Type": MULTIPART}, timeout=120)
    assert status in REFUSALS + (200,), (status, data[:300])
    if status == 200:
        assert "success" in json.loads(data)
    alive(server)


# ---- Request framing --------------------------------------------------------------------------

def answer_without_closing(server, data, timeout=10):
    """Sends bytes and keeps the sending side open: what arrives until the server closes, or the
    time-out (a server that waits for more body answers nothing)."""
    out = b""
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
        s.sendall(data)
        try:
            while chunk := s.recv(1 << 16):
                out += chunk
        except OSError:
            pass
    return out


# (case, header, status, one status line): for a Content-Length it cannot read the HTTP library
# itself writes its answer's head twice (Debian's libmicrohttpd 0.9.75), out of the server's reach.
FRAMING = [
    ("Content-Length -1", "Content-Length: -1", 400, False),
    ("Content-Length +2", "Content-Length: +2", 400, False),
    ("Content-Length 0x10", "Content-Length: 0x10", 400, False),
    ("Content-Length 10^30", "Content-Length: " + "1" + "0" * 30, 413, False),
    ("Transfer-Encoding chunked, identity", "Transfer-Encoding: chunked, identity", 501, True),
    ("Transfer-Encoding xchunked", "Transfer-Encoding: xchunked", 501, True),
    ("two Transfer-Encoding headers", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 501, True),
    ("Content-Length with chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked", 400, True),
]


@pytest.mark.parametrize("header,status,one_answer", [f[1:] for f in FRAMING], ids=[f[0] for f in FRAMING])
def test_bad_framing_is_answered_at_once(server, header, status, one_answer):
    head = f"POST /api/anpr/binary HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n{header}\r\n\r\n".encode()
    reply = answer_without_closing(server, head)
    assert status_of(reply) == status, reply[:300]
    if one_answer:
        assert len(re.findall(rb"HTTP/1\.1 \d{3} ", reply)) == 1, reply[:600]
    alive(server)


def test_multipart_type_in_upper_case_is_read(server):
    body = multipart([("image", "a.jpg", SAMPLE)])
    ctype = MULTIPART.upper().replace(BOUNDARY.upper(), BOUNDARY)
    status, _, data = server.request("POST", "/api/anpr", body, {"Content-Type": ctype}, timeout=120)
    assert status == 200 and json.loads(data)["success"] is True, (status, data[:300])


# ---- Connection slots -------------------------------------------------------------------------

def health_from(server, source):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10, source_address=(source, 0)) as c:
        c.sendall(f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nConnection: close\r\n\r\n".encode())
        return c.recv(12)


def test_two_addresses_holding_sockets_lock_nobody_out(server):
    """64 idle sockets from each of two addresses: a third address and the owner's own health
    check still get in."""
    held = []
    try:
        for source in ("127.0.0.2", "127.0.0.3"):
            held += [socket.create_connection(("127.0.0.1", server.port), source_address=(source, 0))
                     for _ in range(64)]
        time.sleep(0.5)  # every socket taken in by the server
        for source in ("127.0.0.9", "127.0.0.1"):
            assert health_from(server, source) == b"HTTP/1.1 200", source
    finally:
        for s in held:
            s.close()


# ---- Stored texts and images beyond what the store keeps --------------------------------------

WATCHLIST_ENTRIES = [
    ("plate of 1 MB", {"plate": "Q" * (1 << 20)}, "Plate text is too long (at most 32 characters)"),
    ("plate of 33 characters", {"plate": "Q" * 33}, "Plate text is too long (at most 32 characters)"),
    ("label of 1 MB", {"plate": "AB1", "label": "l" * (1 << 20)}, "Label is too long (at most 200 characters)"),
]


@pytest.mark.parametrize("body,reason", [w[1:] for w in WATCHLIST_ENTRIES], ids=[w[0] for w in WATCHLIST_ENTRIES])
def test_watchlist_entry_over_its_bounds(server, body, reason):
    before = server.json("GET", "/api/watchlist")[1]
    assert server.json("POST", "/api/watchlist", body) == (400, {"detail": reason})
    assert server.json("GET", "/api/watchlist")[1] == before
    alive(server)


def real_png(width, height):
    """A whole image (unlike the bombs): rows of grey pixels."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = zlib.compress((b"\0" + b"\x80" * 3 * width) * height, 9)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", rows) + chunk(b"IEND", b""))


@pytest.mark.parametrize("width,height", [(1_000_000, 1), (1, 1_000_000)], ids=["1000000 wide", "1000000 tall"])
def test_image_too_long_for_jpeg_is_refused_and_not_stored(server, width, height):
    history = len(server.json("GET", "/api/history?limit=1000")[1])
    refused, text = send_image(server, "/api/anpr/binary", real_png(width, height))
    assert refused and "cannot be stored as JPEG" in text, text
    assert len(server.json("GET", "/api/history?limit=1000")[1]) == history
    alive(server)
