"""Starts the real `vt-anpr server run` on a free loopback port with a private data home, and
speaks raw HTTP/1.1 to it so every header (or its absence) is exactly what the case says."""

import contextlib
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

BIN = os.environ.get("VT_ANPR_BIN", "vt-anpr")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    def __init__(self, home, host="127.0.0.1", config=None, env=None):
        self.home = Path(home)
        self.port = free_port()
        self.host = host
        self.addr = "::1" if ":" in host else "127.0.0.1"  # a 0.0.0.0 bind is reached at 127.0.0.1
        args = [BIN, "server", "run", "--host", host, "--port", str(self.port)]
        if config is not None:
            path = self.home / "test_config.yaml"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(config)
            args += ["--config", str(path)]
        environ = {k: v for k, v in os.environ.items() if not k.startswith(("ANPR_", "VANTORIA_ANPR_"))}
        environ["VANTORIA_ANPR_HOME"] = str(self.home)
        environ.update(env or {})
        self.log = self.home.parent / f"server-{self.port}.log"
        self.errlog = self.home.parent / f"server-{self.port}.err"
        self.proc = subprocess.Popen(args, stdout=open(self.log, "wb"), stderr=open(self.errlog, "wb"), env=environ)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited {self.proc.returncode}: {self.errlog.read_text()}")
            try:
                socket.create_connection((self.addr, self.port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("server did not listen")

    @property
    def token(self):
        return (self.home / "server" / "api_token").read_text().strip()

    @property
    def session(self):
        return hashlib.sha256(("vantoria-anpr-session" + self.token).encode()).hexdigest()

    def output(self):
        return self.log.read_text(encoding="utf-8")

    def get(self, path, headers=None, **kw):
        return request(self.port, "GET", path, headers, addr=self.addr, **kw)

    def stop(self, timeout=5):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise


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
