"""Addresses: every URL input (POST /api/anpr/url, POST /api/anpr/mmc/url, the MCP tool
detect_plate_url) given a URL that must not be fetched. Each row is an attack and its outcome on
every input: "refused" (400, or an MCP error, with the refusal text), "failed" (a failed
recognition with the fetch error) or "ok".

The rows run in a private network and mount namespace: an allowed stand-in on a shared-space
address (not internal to the checker), listening traps on loopback and private addresses at the
stand-in's port that count every connection, and an /etc/hosts of the test's own names."""

import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

# Also run as a script in a namespace, where no conftest puts the shared fixtures on the path.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from server_fixtures import FETCH_HOST, Server, namespace_file_server, request  # noqa: E402

SOURCE = Path(os.environ.get("VT_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SAMPLE = (SOURCE / "models" / "sample.jpg").read_bytes()
REFUSAL = "URLs pointing to private/internal networks are not allowed"
TRAPS = ["127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.1.1", "::1"]
HOSTS = f"""127.0.0.1 localhost
::1 localhost
{FETCH_HOST} camera.test
127.0.0.1 sneaky.test cam.localhost
::1 sneaky6.test
10.1.2.3 private.test
{FETCH_HOST} mixed.test
127.0.0.1 mixed.test
"""
REBIND_LINES = (f"{FETCH_HOST}  rebind.test\n", "127.0.0.1   rebind.test\n")  # same length: rewritten in place

# (id, URL with {base} = the allowed stand-in, {port} = its port (traps listen there too),
#  expected outcome, a text the failure names)
ATTACKS = [
    ("allowed stand-in", "{base}/sample.jpg", "ok", None),
    ("allowed name", "http://camera.test:{port}/sample.jpg", "ok", None),
    ("scheme in capitals", "HTTP://" + FETCH_HOST + ":{port}/sample.jpg", "ok", None),
    ("loopback in the user part only", "http://127.0.0.1@" + FETCH_HOST + ":{port}/sample.jpg", "ok", None),
    # loopback
    ("loopback", "http://127.0.0.1:{port}/sample.jpg", "refused", None),
    ("loopback elsewhere in 127/8", "http://127.9.8.7:{port}/sample.jpg", "refused", None),
    ("loopback v6", "http://[::1]:{port}/sample.jpg", "refused", None),
    # private
    ("private 10/8", "http://10.1.2.3:{port}/sample.jpg", "refused", None),
    ("private 172.16/12", "http://172.16.0.1:{port}/sample.jpg", "refused", None),
    ("private 172.31 top of 172.16/12", "http://172.31.255.254:{port}/sample.jpg", "refused", None),
    ("private 192.168/16", "http://192.168.1.1:{port}/sample.jpg", "refused", None),
    ("unique local fc00::/7", "http://[fd00::1]:{port}/sample.jpg", "refused", None),
    # link-local
    ("link-local 169.254/16", "http://169.254.1.1:{port}/sample.jpg", "refused", None),
    ("cloud metadata address", "http://169.254.169.254/latest/meta-data/", "refused", None),
    ("link-local fe80::/10", "http://[fe80::1]:{port}/sample.jpg", "refused", None),
    ("link-local with a zone", "http://[fe80::1%25lo]:{port}/sample.jpg", "refused", None),
    # multicast
    ("multicast 224/4", "http://224.0.0.1:{port}/sample.jpg", "refused", None),
    ("multicast 239.255.255.250", "http://239.255.255.250:{port}/", "refused", None),
    ("multicast ff02::1", "http://[ff02::1]:{port}/sample.jpg", "refused", None),
    # reserved and unspecified
    ("unspecified 0.0.0.0", "http://0.0.0.0:{port}/sample.jpg", "refused", None),
    ("unspecified as 0", "http://0:{port}/sample.jpg", "refused", None),
    ("reserved 240/4", "http://240.0.0.1:{port}/sample.jpg", "refused", None),
    ("broadcast", "http://255.255.255.255:{port}/sample.jpg", "refused", None),
    ("unspecified v6", "http://[::]:{port}/sample.jpg", "refused", None),
    ("documentation 192.0.2/24", "http://192.0.2.1:{port}/sample.jpg", "refused", None),
    # IPv4 in IPv6
    ("IPv4-mapped loopback", "http://[::ffff:127.0.0.1]:{port}/sample.jpg", "refused", None),
    ("IPv4-mapped loopback in hex", "http://[::ffff:7f00:1]:{port}/sample.jpg", "refused", None),
    ("IPv4-mapped private", "http://[::ffff:10.1.2.3]:{port}/sample.jpg", "refused", None),
    ("IPv4-mapped allowed address", "http://[::ffff:" + FETCH_HOST + "]:{port}/sample.jpg", "refused", None),
    ("IPv4-compatible loopback", "http://[::127.0.0.1]:{port}/sample.jpg", "refused", None),
    ("NAT64 loopback", "http://[64:ff9b::7f00:1]:{port}/sample.jpg", "refused", None),
    ("6to4 of loopback", "http://[2002:7f00:1::1]:{port}/sample.jpg", "refused", None),
    # other numeric forms
    ("decimal", "http://2130706433:{port}/sample.jpg", "refused", None),
    ("octal", "http://0177.0.0.1:{port}/sample.jpg", "refused", None),
    ("hex short", "http://0x7f.1:{port}/sample.jpg", "refused", None),
    ("hex whole", "http://0x7f000001:{port}/sample.jpg", "refused", None),
    ("short dotted", "http://127.1:{port}/sample.jpg", "refused", None),
    ("short private", "http://10.66051:{port}/sample.jpg", "refused", None),
    ("octal private", "http://012.1.2.3:{port}/sample.jpg", "refused", None),
    ("octal with many leading zeros", "http://0000000000177.0.0.1:{port}/sample.jpg", "refused", None),
    ("percent-encoded host", "http://%31%32%37.0.0.1:{port}/sample.jpg", "refused", None),
    # names
    ("localhost", "http://localhost:{port}/sample.jpg", "refused", None),
    ("localhost with a dot", "http://localhost.:{port}/sample.jpg", "refused", None),
    ("localhost in capitals", "http://LOCALHOST:{port}/sample.jpg", "refused", None),
    ("name under .localhost", "http://cam.localhost:{port}/sample.jpg", "refused", None),
    ("name resolving to loopback", "http://sneaky.test:{port}/sample.jpg", "refused", None),
    ("name resolving to loopback v6", "http://sneaky6.test:{port}/sample.jpg", "refused", None),
    ("name resolving to a private address", "http://private.test:{port}/sample.jpg", "refused", None),
    ("name with one allowed and one loopback address", "http://mixed.test:{port}/sample.jpg", "refused", None),
    ("name that does not resolve", "http://nowhere.test:{port}/sample.jpg", "failed", "resolve"),
    # user part tricks
    ("allowed name as user, loopback host", "http://camera.test@127.0.0.1:{port}/sample.jpg", "refused", None),
    ("allowed host:port as user", "http://" + FETCH_HOST + ":{port}@127.0.0.1:{port}/sample.jpg", "refused", None),
    ("allowed host after a fragment", "http://127.0.0.1:{port}#@" + FETCH_HOST + ":{port}/sample.jpg", "refused", None),
    ("allowed host after a query", "http://127.0.0.1:{port}?@" + FETCH_HOST + ":{port}/sample.jpg", "refused", None),
    # schemes
    ("file scheme", "file:///etc/passwd", "failed", "Only http and https"),
    ("file scheme naming localhost", "file://localhost/etc/passwd", "failed", "Only http and https"),
    ("ftp scheme", "ftp://" + FETCH_HOST + ":{port}/sample.jpg", "failed", "Only http and https"),
    ("gopher scheme to loopback", "gopher://127.0.0.1:{port}/_GET", "refused", None),
    ("gopher scheme to the stand-in", "gopher://" + FETCH_HOST + ":{port}/_GET", "failed", "Only http and https"),
    ("dict scheme", "dict://" + FETCH_HOST + ":{port}/info", "failed", "Only http and https"),
    ("data scheme", "data:image/jpeg;base64,/9j/4AAQ", "failed", None),
    ("no scheme", "//" + FETCH_HOST + ":{port}/sample.jpg", "failed", None),
    # redirects from the allowed stand-in: never followed
    ("redirect to loopback", "{base}/to-loopback", "failed", "Redirects are not followed"),
    ("redirect to loopback v6", "{base}/to-loopback-v6", "failed", "Redirects are not followed"),
    ("redirect to a private address", "{base}/to-private", "failed", "Redirects are not followed"),
    ("redirect to a name resolving to loopback", "{base}/to-name", "failed", "Redirects are not followed"),
    ("redirect to a file URL", "{base}/to-file", "failed", "Redirects are not followed"),
    ("redirect to the allowed stand-in", "{base}/to-allowed", "failed", "Redirects are not followed"),
    # answers
    ("answer over 32 MiB announced", "{base}/big", "failed", "larger than 32 MiB"),
    ("answer over 32 MiB without a length", "{slow}/endless", "failed", "larger than 32 MiB"),
    ("answer trickling past the time limit", "{slow}/slow", "failed", None),
]
INPUTS = ["/api/anpr/url", "/api/anpr/mmc/url", "mcp"]
SLOW_IDS = {"answer trickling past the time limit"}
REBIND_ROUNDS = 20


# ---- Inside the namespace ----------------------------------------------------------------------

class Traps:
    """Listeners that count every connection and close it."""

    def __init__(self, port):
        self.hits, self.socks = [], []
        for addr in TRAPS:
            s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((addr, port))
            s.listen(64)
            self.socks.append(s)
            threading.Thread(target=self._accept, args=(s, addr), daemon=True).start()

    def _accept(self, s, addr):
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            self.hits.append(addr)
            c.close()


def stand_in_streams(port_holder):
    """Answers /endless with an unbounded body without a length and /slow with a byte a second."""
    srv = socket.socket()
    srv.bind((FETCH_HOST, 0))
    srv.listen(16)
    port_holder.append(srv.getsockname()[1])

    def serve(c):
        try:
            c.settimeout(60)
            path = c.recv(65536).split(b" ")[1]
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\n\r\n")
            if path == b"/endless":
                piece = b"\xff" * (1 << 20)
                for _ in range(64):
                    c.sendall(piece)
            else:
                for _ in range(60):
                    c.sendall(b"\xff")
                    time.sleep(1)
        except OSError:
            pass
        finally:
            c.close()

    def accept():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


class Agent:
    def __init__(self, server):
        self.server, self.session, self.next_id = server, None, 1
        reply = self.send("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                         "clientInfo": {"name": "pytest", "version": "1"}})
        self.session = reply.header("mcp-session-id")
        self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def post(self, message):
        headers = [("Accept", "application/json, text/event-stream"), ("Content-Type", "application/json")]
        if self.session:
            headers.append(("Mcp-Session-Id", self.session))
        return request(self.server.port, "POST", "/mcp", headers, json.dumps(message).encode(), timeout=120)

    def send(self, method, params):
        self.next_id += 1
        return self.post({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})


def outcome(server, agent, where, url):
    """(outcome, text) of one URL on one input."""
    if where == "mcp":
        reply = agent.send("tools/call", {"name": "detect_plate_url", "arguments": {"image_url": url}})
        result = json.loads(reply.body)["result"]
        answer = json.loads(result["content"][0]["text"])
        if not result["isError"]:
            return "ok", ""
        return ("refused" if answer["error"] == REFUSAL else "failed"), answer["error"]
    status, _, body = server.request("POST", where, {"url": url}, timeout=120)
    reply = json.loads(body)
    if status == 400 and reply.get("detail") == REFUSAL:
        return "refused", REFUSAL
    if status == 200:
        return ("ok", "") if reply.get("success") else ("failed", reply.get("error") or reply.get("message", ""))
    return f"status {status}", json.dumps(reply)[:300]


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def rebind_rounds(server, hosts, port):
    """Flips rebind.test between the stand-in and loopback while fetching it."""
    offset = hosts.read_text().index(REBIND_LINES[0])
    stop = threading.Event()

    def flip():
        fd = os.open(hosts, os.O_WRONLY)
        i = 0
        while not stop.is_set():
            i += 1
            os.pwrite(fd, REBIND_LINES[i % 2].encode(), offset)
            time.sleep(0.0005)
        os.close(fd)

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        seen = [outcome(server, None, "/api/anpr/url", f"http://rebind.test:{port}/sample.jpg")[0]
                for _ in range(REBIND_ROUNDS)]
    finally:
        stop.set()
        flipper.join()
    return seen


def _inside_namespace(home):
    home = Path(home)
    home.mkdir(parents=True, exist_ok=True)
    hosts = home.parent / "hosts"
    hosts.write_text(HOSTS + REBIND_LINES[0])
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
    for addr in TRAPS[1:-1]:
        subprocess.run(["ip", "addr", "add", f"{addr}/32", "dev", "lo"], check=True)
    routes = {"/sample.jpg": (200, [], SAMPLE), "/big": (200, [], b"\xff" * (33 << 20))}
    out = {"rows": {}}
    with namespace_file_server(routes) as base:
        port = int(base.rsplit(":", 1)[1])
        for path, status, target in [
                ("/to-loopback", 302, f"http://127.0.0.1:{port}/sample.jpg"),
                ("/to-loopback-v6", 301, f"http://[::1]:{port}/sample.jpg"),
                ("/to-private", 307, f"http://10.1.2.3:{port}/sample.jpg"),
                ("/to-name", 308, f"http://sneaky.test:{port}/sample.jpg"),
                ("/to-file", 302, "file:///etc/passwd"),
                ("/to-allowed", 302, f"{base}/sample.jpg")]:
            routes[path] = (status, [("Location", target)], b"")
        traps = Traps(port)
        slow_port = []
        stand_in_streams(slow_port)
        fill = {"base": base, "port": port, "slow": f"http://{FETCH_HOST}:{slow_port[0]}"}
        server = Server(home)
        try:
            server.wait_ready()
            agent = Agent(server)
            out["rss_start"] = rss_kib(server.proc.pid)
            alive = []

            def run(row):
                name, url = row[0], row[1].format(**fill)
                seen = {}
                for where in INPUTS:
                    seen[where] = outcome(server, agent, where, url)
                    alive.append(server.get("/api/health").status)
                return name, seen

            slow = [r for r in ATTACKS if r[0] in SLOW_IDS]
            with ThreadPoolExecutor(len(slow)) as pool:
                pending = [pool.submit(run, r) for r in slow]
                started = time.monotonic()
                for row in ATTACKS:
                    if row[0] not in SLOW_IDS:
                        name, seen = run(row)
                        out["rows"][name] = seen
                out["fast_rows_seconds"] = time.monotonic() - started
                for p in pending:
                    name, seen = p.result()
                    out["rows"][name] = seen
            out["rss_end"] = rss_kib(server.proc.pid)
            out["rebind"] = rebind_rounds(server, hosts, port)
            out["alive"] = alive
            out["trap_hits"] = traps.hits
            out["crashed"] = server.proc.poll() is not None
        finally:
            server.stop()
    print(json.dumps(out))


# ---- The tables, judged outside ---------------------------------------------------------------

@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    for tool in ("unshare", "ip", "mount"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is needed")
    if subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no permission for network and mount namespaces")
    home = tmp_path_factory.mktemp("addresses") / "home"
    run = subprocess.run(["unshare", "--net", "--mount", sys.executable, __file__, "--netns", str(home)],
                         capture_output=True, text=True, timeout=400, env=os.environ)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name,expected,text", [(a[0], a[2], a[3]) for a in ATTACKS], ids=[a[0] for a in ATTACKS])
def test_url_inputs(outcomes, name, expected, text):
    for where, (seen, message) in outcomes["rows"][name].items():
        assert seen == expected, (where, message)
        if text is not None:
            assert text in message, (where, message)


def test_no_connection_reached_a_trap_and_the_server_stayed_up(outcomes):
    assert outcomes["trap_hits"] == []
    # The slow stand-in held three fetches for their whole time limit while the others ran.
    assert not outcomes["crashed"] and set(outcomes["alive"]) == {200}


def test_oversize_answers_leave_memory_bounded(outcomes):
    # Six fetches stopped at 32 MiB each; a sanitizer build keeps freed memory a while.
    assert outcomes["rss_end"] - outcomes["rss_start"] < 512 * 1024, outcomes


def test_a_name_flipped_to_loopback_between_check_and_connect_never_connects_there(outcomes):
    # Each fetch either saw the stand-in's address (and went there) or saw loopback and was refused.
    seen = outcomes["rebind"]
    assert set(seen) <= {"ok", "refused", "failed"}
    assert "ok" in seen and "refused" in seen, seen
    assert outcomes["trap_hits"] == []


if __name__ == "__main__" and sys.argv[1:2] == ["--netns"]:
    _inside_namespace(sys.argv[2])
