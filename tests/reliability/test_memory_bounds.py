"""Every door to recognition shares the worker pool, and so its memory bound: with one worker,
several large images sent at once through a door cost about what one costs, since they are
decoded one after the other. A door that decoded on its connection's own thread would cost one
decoded image per connection (50 Mpx is about 150 MB decoded, more in the resampler)."""

import base64
import io
import json
import threading

import pytest
from PIL import Image

CALLS = 4
MCP_HEADERS = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}


@pytest.fixture(scope="module")
def large_png():
    out = io.BytesIO()
    Image.new("RGB", (7071, 7071), (90, 90, 90)).save(out, "PNG")  # 50 Mpx, about 160 KB
    return out.getvalue()


def peak_rss_kb(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def http_binary(server, png):
    status, _, body = server.request("POST", "/api/anpr/binary", png, timeout=300)
    assert status == 200 and json.loads(body)["success"] is True, body[:300]


def mcp_detect_plate(server, png):
    status, headers, _ = server.request("POST", "/mcp", json.dumps(
        {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}), MCP_HEADERS)
    assert status == 200
    session = dict((k.lower(), v) for k, v in headers)["mcp-session-id"]
    call = {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
            "params": {"name": "detect_plate", "arguments": {"image_base64": base64.b64encode(png).decode()}}}
    status, _, body = server.request("POST", "/mcp", json.dumps(call), {**MCP_HEADERS, "Mcp-Session-Id": session},
                                     timeout=300)
    assert status == 200 and json.loads(body)["result"]["isError"] is False, body[:300]


DOORS = [("HTTP binary upload", http_binary), ("MCP detect_plate", mcp_detect_plate)]


@pytest.mark.parametrize("send", [d[1] for d in DOORS], ids=[d[0] for d in DOORS])
def test_concurrent_large_images_cost_about_one(start_server, large_png, send):
    server = start_server(args=("--threads", "1"))
    server.wait_ready()
    before = peak_rss_kb(server)
    send(server, large_png)
    one = peak_rss_kb(server) - before

    errors = []

    def worker():
        try:
            send(server, large_png)
        except Exception as e:  # reported below, with the figures
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(CALLS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    together = peak_rss_kb(server) - before
    print(f"peak growth: one image {one // 1024} MB, {CALLS} at once {together // 1024} MB")
    assert together < 2 * one, (one, together)
