"""The MCP endpoint of the real `vt-anpr server run` as an agent meets it: JSON-RPC over raw
HTTP/1.1 on loopback, with the shipped models and models/sample.jpg. URL fetches that must
succeed go to a file server inside a private network namespace, as in test_recognition.py."""

import base64
import json
import os
import socket
import sys
from pathlib import Path

import pytest

# Also run as a script in a namespace, where no conftest puts the shared fixtures on the path.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from server_fixtures import Server, namespace_file_server, request, run_in_namespace  # noqa: E402

SOURCE = Path(os.environ.get("VT_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SAMPLE = (SOURCE / "models" / "sample.jpg").read_bytes()
PLATE = "VT482KX"
REFUSAL = "URLs pointing to private/internal networks are not allowed"
ACCEPT = ("Accept", "application/json, text/event-stream")
JSON_BODY = ("Content-Type", "application/json")
REGION = {"type": "string", "description": "Region hint: euplus, na, korea, china, japan, univ", "default": "univ"}
TOOLS = [
    {"name": "detect_plate",
     "description": "Detect license plates in an image. Provide the image as a base64-encoded string. Returns plate "
                    "text, confidence, and bounding box for each detection.",
     "inputSchema": {"type": "object",
                     "properties": {"image_base64": {"type": "string",
                                                     "description": "Base64-encoded image data (JPEG or PNG)"},
                                    "region": REGION},
                     "required": ["image_base64"]}},
    {"name": "detect_plate_url",
     "description": "Detect license plates from an image URL. The server will download the image and run detection.",
     "inputSchema": {"type": "object",
                     "properties": {"image_url": {"type": "string", "description": "URL of the image to process"},
                                    "region": REGION},
                     "required": ["image_url"]}},
    {"name": "list_regions", "description": "List all supported regions and country aliases for ANPR recognition.",
     "inputSchema": {"type": "object", "properties": {}}},
    {"name": "server_status",
     "description": "Get the current ANPR server status including model info, uptime, and health.",
     "inputSchema": {"type": "object", "properties": {}}},
    {"name": "get_history", "description": "Get recent ANPR detection history.",
     "inputSchema": {"type": "object",
                     "properties": {"limit": {"type": "integer", "description": "Maximum number of results (default 20)",
                                              "default": 20}}}},
]


class Agent:
    """One MCP client session over raw HTTP, so every header is exactly what a case sends."""

    def __init__(self, server, path="/mcp", extra=()):
        self.server, self.path, self.extra, self.session, self.next_id = server, path, list(extra), None, 1

    def post(self, message, headers=None, session="own"):
        sid = self.session if session == "own" else session
        hdrs = [ACCEPT, JSON_BODY] + self.extra + ([("Mcp-Session-Id", sid)] if sid else []) + (headers or [])
        body = message if isinstance(message, bytes) else json.dumps(message).encode()
        return request(self.server.port, "POST", self.path, hdrs, body, addr=self.server.addr, timeout=120)

    def send(self, method, params=None, **kw):
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        self.next_id += 1
        if params is not None:
            message["params"] = params
        return self.post(message, **kw)

    def initialize(self, version="2025-11-25"):
        reply = self.send("initialize", {"protocolVersion": version, "capabilities": {},
                                         "clientInfo": {"name": "pytest", "version": "1"}})
        assert reply.status == 200, reply.body
        self.session = reply.header("mcp-session-id")
        assert self.post({"jsonrpc": "2.0", "method": "notifications/initialized"}).status == 202
        return reply

    def call(self, name, arguments=None):
        """The tool's answer as (isError, the decoded text item)."""
        reply = self.send("tools/call", {"name": name, "arguments": arguments if arguments is not None else {}})
        assert reply.status == 200, reply.body
        result = json.loads(reply.body)["result"]
        assert [c["type"] for c in result["content"]] == ["text"]
        return result["isError"], json.loads(result["content"][0]["text"])


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("mcp") / "home", config="server:\n  cors_origins: ['https://agent.example']\n")
    yield s
    s.stop()


@pytest.fixture
def agent(server):
    a = Agent(server)
    a.initialize()
    return a


def body(reply):
    return json.loads(reply.body)


# ---- Sessions and the protocol --------------------------------------------------------------

@pytest.mark.parametrize("asked,agreed", [("2025-11-25", "2025-11-25"), ("2025-06-18", "2025-06-18"),
                                          ("2025-03-26", "2025-03-26"), ("2024-11-05", "2025-11-25")])
def test_initialize_agrees_on_a_revision(server, asked, agreed):
    a = Agent(server)
    reply = a.initialize(asked)
    assert len(a.session) == 32 and set(a.session) <= set("0123456789abcdef")
    result = body(reply)["result"]
    assert result["protocolVersion"] == agreed
    assert result["capabilities"] == {"tools": {"listChanged": False}}
    assert result["serverInfo"]["name"] == "vantoria-anpr"
    assert result["serverInfo"]["version"]


def test_session_life(server):
    a, b = Agent(server), Agent(server, path="/mcp/")  # one endpoint under both paths, no redirect
    a.initialize()
    b.initialize()
    assert a.session != b.session
    notified = a.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
    assert (notified.status, notified.body) == (202, b"")
    assert body(a.send("ping"))["result"] == {}
    assert Agent(server, path="/mcp/").send("ping", session=a.session).status == 200
    # The session's revision is assumed when the header is left out; any other must be known.
    assert a.send("ping", headers=[("MCP-Protocol-Version", "2025-06-18")]).status == 200
    assert a.send("ping", headers=[("MCP-Protocol-Version", "1999-01-01")]).status == 400

    ended = request(server.port, "DELETE", "/mcp", [("Mcp-Session-Id", a.session)], addr=server.addr)
    assert ended.status == 200
    gone = a.send("ping")
    assert gone.status == 404 and body(gone)["error"]["code"] == -32001
    assert body(gone)["error"]["message"] == "Session not found"
    assert b.send("ping").status == 200


TRANSPORT_ERRORS = [
    # (case, method, headers, body, session, status, JSON-RPC code)
    ("no session", "POST", [ACCEPT, JSON_BODY], b'{"jsonrpc":"2.0","id":1,"method":"ping"}', None, 400, -32000),
    ("unknown session", "POST", [ACCEPT, JSON_BODY], b'{"jsonrpc":"2.0","id":1,"method":"ping"}', "0" * 32, 404,
     -32001),
    ("JSON only accepted", "POST", [("Accept", "application/json"), JSON_BODY],
     b'{"jsonrpc":"2.0","id":1,"method":"ping"}', "own", 406, -32000),
    ("form body", "POST", [ACCEPT, ("Content-Type", "application/x-www-form-urlencoded")], b"a=1", "own", 415, -32000),
    ("not JSON", "POST", [ACCEPT, JSON_BODY], b'{"jsonrpc":', "own", 400, -32700),
    ("batch", "POST", [ACCEPT, JSON_BODY], b'[{"jsonrpc":"2.0","id":1,"method":"ping"}]', "own", 400, -32600),
    ("GET stream", "GET", [ACCEPT], b"", "own", 405, -32000),
    ("DELETE without session", "DELETE", [], b"", None, 400, -32000),
]


@pytest.mark.parametrize("case,method,headers,payload,session,status,code", TRANSPORT_ERRORS,
                         ids=[c[0] for c in TRANSPORT_ERRORS])
def test_transport_errors(agent, case, method, headers, payload, session, status, code):
    sid = agent.session if session == "own" else session
    hdrs = headers + ([("Mcp-Session-Id", sid)] if sid else [])
    reply = request(agent.server.port, method, "/mcp", hdrs, payload, addr=agent.server.addr)
    assert reply.status == status, reply.body
    assert body(reply)["error"]["code"] == code
    if status == 405:
        assert reply.header("allow") == "POST, DELETE"


def test_json_rpc_errors(agent):
    unknown = body(agent.send("resources/list"))
    assert unknown["error"]["code"] == -32601 and unknown["id"] == agent.next_id - 1
    nameless = body(agent.send("tools/call", {"arguments": {}}))
    assert nameless["error"]["code"] == -32602


# ---- The tools --------------------------------------------------------------------------------

def test_tools_list_is_the_catalogue(agent):
    result = body(agent.send("tools/list"))["result"]
    # Dicts keep their order, so this compares the key order clients receive too.
    assert json.dumps(result) == json.dumps({"tools": TOOLS})


def test_detect_plate_is_counted_and_stored(server, agent):
    before = agent.call("server_status")[1]["requests_served"]
    failed, summary = agent.call("detect_plate", {"image_base64": base64.b64encode(SAMPLE).decode()})
    assert not failed
    assert [p["plate_text"] for p in summary["plates"]] == [PLATE]
    assert summary["count"] == 1
    assert list(summary) == ["plates", "count", "processing_time_ms", "detector_time_ms", "ocr_time_ms"]
    plate = summary["plates"][0]
    assert list(plate) == ["plate_text", "confidence", "detection_confidence", "bbox"] and len(plate["bbox"]) == 4

    failed, status = agent.call("server_status")
    assert not failed and status["status"] == "online" and status["models_loaded"] is True
    assert status["requests_served"] == before + 1
    failed, history = agent.call("get_history", {"limit": 1})
    assert not failed and len(history) == 1 and PLATE in json.dumps(history[0])
    assert "mcp-agent" in server.output()
    assert "INFO:vantoria_anpr.vantoria_anpr_server_mcp:MCP: Tool call: detect_plate" in server.errlog.read_text()


TOOL_ERRORS = [
    ("unknown tool, case differs", "Detect_Plate", {}, "Unknown tool: Detect_Plate"),
    ("no image", "detect_plate", {}, "'image_base64'"),
    ("no URL", "detect_plate_url", {"region": "na"}, "'image_url'"),
    ("limit not an integer", "get_history", {"limit": "5"}, None),
    ("base64 of no image", "detect_plate", {"image_base64": base64.b64encode(b"not an image").decode()}, None),
    ("bad padding", "detect_plate", {"image_base64": "abc"}, None),
]


@pytest.mark.parametrize("case,name,arguments,text", TOOL_ERRORS, ids=[c[0] for c in TOOL_ERRORS])
def test_failed_calls_answer_an_error_item(agent, case, name, arguments, text):
    failed, answer = agent.call(name, arguments)
    assert failed is True
    assert list(answer) == ["error"] and answer["error"]
    if text is not None:
        assert answer["error"] == text


def test_plain_tools(agent):
    assert agent.call("list_regions") == (False, {"major_regions": ["euplus", "na", "korea", "china", "japan",
                                                                    "univ"]})
    failed, history = agent.call("get_history")
    assert not failed and isinstance(history, list) and len(history) <= 20


@pytest.fixture
def listener():
    """A loopback port that records whether anything connected to it."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    sock.settimeout(0.5)
    yield sock
    sock.close()


def test_internal_urls_are_refused_before_any_connection(agent, listener):
    port = listener.getsockname()[1]
    for url in [f"http://127.0.0.1:{port}/a.jpg", f"http://127.1:{port}/", f"http://0x7f000001:{port}/",
                f"http://2130706433:{port}/", f"http://localhost:{port}/", f"http://[::1]:{port}/",
                f"http://user@127.0.0.1:{port}/", "http://169.254.169.254/latest/meta-data/"]:
        assert agent.call("detect_plate_url", {"image_url": url}) == (True, {"error": REFUSAL}), url
    failed, answer = agent.call("detect_plate_url", {"image_url": "file:///etc/hostname"})
    assert failed and answer["error"] != REFUSAL
    with pytest.raises(socket.timeout):
        listener.accept()


# ---- The guard in front of /mcp ----------------------------------------------------------------

def test_guard_on_a_loopback_bind(server):
    foreign = Agent(server, extra=[("Origin", "https://evil.example")]).send("initialize", {})
    assert (foreign.status, foreign.body) == (403, b'{"detail": "Cross-origin request refused"}')
    other_host = request(server.port, "POST", "/mcp", [ACCEPT, JSON_BODY], b"{}", host="evil.example",
                         addr=server.addr)
    assert (other_host.status, other_host.body) == (403, b'{"detail": "Host not allowed"}')

    # A configured origin is served, and the browser may read the session header.
    a = Agent(server, extra=[("Origin", "https://agent.example")])
    reply = a.initialize()
    assert reply.header("access-control-allow-origin") == "https://agent.example"
    assert reply.header("access-control-expose-headers") == "Mcp-Session-Id"


def test_token_needed_beyond_loopback(start_server):
    s = start_server(host="0.0.0.0")
    assert Agent(s).send("initialize", {}).status == 401
    a = Agent(s, extra=[("Authorization", f"Bearer {s.token}")])
    a.initialize()
    assert a.call("list_regions")[0] is False


def test_mount_is_logged_once(server):
    assert server.output().count("MCP endpoint mounted at /mcp/") == 1
    assert "MCP mount skipped" not in server.output()


# ---- URL fetches that reach a host: only inside a private network namespace ---------------------

def _inside_namespace(home):
    routes = {"/sample.jpg": (200, [], SAMPLE)}
    out = {}
    with namespace_file_server(routes) as base:
        server = Server(Path(home))
        routes["/elsewhere"] = (302, [("Location", f"http://127.0.0.1:{server.port}/api/health")], b"")
        try:
            agent = Agent(server)
            agent.initialize()
            for name, path in [("ok", "/sample.jpg"), ("missing", "/nothing.jpg"), ("redirect", "/elsewhere")]:
                out[name] = agent.call("detect_plate_url", {"image_url": base + path, "region": "univ"})
        finally:
            server.stop()
    print(json.dumps(out))


def test_detect_plate_url_in_private_namespace(tmp_path):
    out = run_in_namespace(__file__, tmp_path / "home")
    failed, summary = out["ok"]
    assert not failed and [p["plate_text"] for p in summary["plates"]] == [PLATE]
    for name in ["missing", "redirect"]:
        failed, answer = out[name]
        assert failed and list(answer) == ["error"], answer


if __name__ == "__main__" and sys.argv[1:2] == ["--netns"]:
    _inside_namespace(sys.argv[2])
