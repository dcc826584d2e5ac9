"""Starts the real `vt-anpr server run` on a free loopback port with a private data home, and
speaks raw HTTP/1.1 to it so every header (or its absence) is exactly what the case says.

Shared by the server, security and reliability suites: their conftests import the fixtures, test
modules the helpers (`from server_fixtures import request, Server, ...`)."""

import contextlib
import hashlib
import http.client
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

BIN = os.environ.get("VT_ANPR_BIN", "vt-anpr")
SOURCE = Path(os.environ.get("VT_SOURCE_DIR", Path(__file__).resolve().parents[2]))


def free_port():
    """A port nothing holds, chosen below the kernel's ephemeral range: a port handed out for a
    bind to port 0 can be taken by any outgoing connection before the server binds it."""
    try:
        low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(100):
        port = random.randint(max(1024, low - 12000), low - 1)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_port():
    return free_port()  # nothing listens there once the probe socket is closed


class Reply:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1]) if lines[0] else 0
        self.headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:] if ":" in line]

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_names(self):
        return [k.lower() for k, _ in self.headers]


def request(port, method="GET", path="/", headers=None, body=b"", host="default", version="HTTP/1.1", timeout=10,
            addr="127.0.0.1"):
    """One request on its own connection; headers is a list of (name, value) pairs sent as given."""
    lines = [f"{method} {path} {version}"]
    if host == "default":
        lines.append(f"Host: [{addr}]:{port}" if ":" in addr else f"Host: {addr}:{port}")
    elif host is not None:
        lines.append(f"Host: {host}")
    for k, v in headers or []:
        lines.append(f"{k}: {v}")
    if body:
        lines.append(f"Content-Length: {len(body)}")
    lines.append("Connection: close")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body
    with socket.create_connection((addr, port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    return Reply(out)


class Server:
    def __init__(self, home, host="127.0.0.1", config=None, env=None, args=()):
        self.home = Path(home)
        self.home.mkdir(parents=True, exist_ok=True)
        self.host = host
        self.addr = "::1" if ":" in host else "127.0.0.1"  # a 0.0.0.0 bind is reached at 127.0.0.1
        if config is not None:
            path = self.home / "test_config.yaml"
            path.write_text(config)
            args = [*args, "--config", str(path)]
        environ = {k: v for k, v in os.environ.items() if not k.startswith(("ANPR_", "VANTORIA_ANPR_"))}
        environ["VANTORIA_ANPR_HOME"] = str(self.home)
        # The cloud service stands on a closed loopback port: nothing leaves the machine.
        environ["VANTORIA_ANPR_MMC_URL"] = f"https://127.0.0.1:{closed_port()}/v1/mmc/anpr"
        environ.update(env or {})
        # Another suite's server can take the chosen port first: then another port.
        for attempt in range(3):
            self.port = free_port()
            try:
                self._start([BIN, "server", "run", "--host", host, "--port", str(self.port), *args], environ)
                return
            except RuntimeError as e:
                if attempt == 2 or "Address already in use" not in str(e):
                    raise

    def _start(self, argv, environ):
        self.log = self.home.parent / f"server-{self.port}.log"
        self.errlog = self.home.parent / f"server-{self.port}.err"
        with open(self.log, "wb") as out, open(self.errlog, "wb") as err:
            self.proc = subprocess.Popen(argv, cwd=SOURCE, stdout=out, stderr=err, env=environ)
        deadline = time.monotonic() + 60  # an instrumented build loads its models slowly
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited {self.proc.returncode}: {self.errlog.read_text()}")
            try:
                socket.create_connection((self.addr, self.port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            self.stop()
            raise RuntimeError("server did not listen")

    def wait_ready(self, timeout=60):
        """Until /api/health answers 200 (models loaded)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, self.errlog.read_text()
            try:
                if self.request("GET", "/api/health", timeout=2)[0] == 200:
                    return self
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError("server not ready: " + self.output())

    @property
    def token(self):
        return (self.home / "server" / "api_token").read_text().strip()

    @property
    def session(self):
        return hashlib.sha256(("vantoria-anpr-session" + self.token).encode()).hexdigest()

    @property
    def db_path(self):
        return self.home / "server" / "server_history.db"

    @property
    def images(self):
        return self.home / "server" / "results" / "images"

    def output(self):
        return self.log.read_text(encoding="utf-8", errors="replace")

    def get(self, path, headers=None, **kw):
        return request(self.port, "GET", path, headers, addr=self.addr, **kw)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """(status, headers, body bytes); a body that is not bytes or text is sent as JSON."""
        conn = http.client.HTTPConnection(self.addr, self.port, timeout=timeout)
        try:
            if body is not None and not isinstance(body, (bytes, str)):
                body = json.dumps(body)
                headers = {"Content-Type": "application/json", **(headers or {})}
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.getheaders(), r.read()
        finally:
            conn.close()

    def json(self, method, path, body=None):
        status, _, data = self.request(method, path, body)
        return status, json.loads(data)

    def stop(self, timeout=5):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise


def insert_detection(db_path, plates, confidences=None, bboxes=None, timestamp=None, success=1,
                     mmc_data=None, processing_time=0.1234, thumbnail_path=""):
    """A detection written straight into the database file; returns its id."""
    with sqlite3.connect(db_path) as conn:
        cur = conn.execute(
            "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time,"
            " detector_time, ocr_time, image_path, thumbnail_path, success, mmc_data)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (timestamp or time.strftime("%Y-%m-%dT%H:%M:%S"), len(plates), json.dumps(plates),
             json.dumps(confidences if confidences is not None else [90.0] * len(plates)),
             json.dumps(bboxes if bboxes is not None else [[10, 20, 110, 60]] * len(plates)),
             processing_time, 0.05, 0.02, None, thumbnail_path, success,
             None if mmc_data is None else (mmc_data if isinstance(mmc_data, str) else json.dumps(mmc_data))))
        return cur.lastrowid


def clear_tables(db_path):
    with sqlite3.connect(db_path) as conn:
        for table in ("alerts", "watchlist", "detections"):
            conn.execute(f"DELETE FROM {table}")


@pytest.fixture
def start_server(tmp_path):
    servers = []

    def start(**kw):
        s = Server(tmp_path / f"home{len(servers)}", **kw)
        servers.append(s)
        return s

    yield start
    for s in servers:
        try:
            s.stop()
        except Exception:
            pass


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("records") / "home")
    try:
        s.wait_ready()
    except BaseException:
        s.stop()
        raise
    yield s
    s.stop()


@pytest.fixture
def db(server):
    clear_tables(server.db_path)
    return server.db_path


@pytest.fixture(scope="module")
def loopback_server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("loop") / "home", config="server:\n  cors_origins: ['HTTPS://App.Example/']\n")
    yield s
    s.stop()


@pytest.fixture(scope="module")
def open_server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("open") / "home", host="0.0.0.0")
    yield s
    s.stop()


# ---- URL fetches that reach a host: only inside a private network namespace -------------------

FETCH_HOST = "100.64.0.1"  # shared address space: fetchable, and here only on this namespace's loopback


def run_in_namespace(script, home):
    """Runs `script --netns home` in a fresh network namespace; its last output line is JSON."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.skip("unshare and ip are needed")
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        pytest.skip("no permission for a network namespace")
    run = subprocess.run(["unshare", "--net", sys.executable, str(script), "--netns", str(home)],
                         capture_output=True, text=True, timeout=300, env=os.environ)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


@contextlib.contextmanager
def namespace_file_server(routes):
    """Inside the namespace: loopback up with FETCH_HOST on it, and a file server there that answers
    a path of `routes` (read at each request) with its (status, headers, body), others with 404.
    Yields the server's base URL."""
    import http.server

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", f"{FETCH_HOST}/32", "dev", "lo"], check=True)

    class Files(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path not in routes:
                self.send_error(404)
                return
            status, headers, body = routes[self.path]
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    files = http.server.ThreadingHTTPServer((FETCH_HOST, 0), Files)
    threading.Thread(target=files.serve_forever, daemon=True).start()
    try:
        yield f"http://{FETCH_HOST}:{files.server_address[1]}"
    finally:
        files.shutdown()
