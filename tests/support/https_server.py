"""A local HTTPS server for pytest: a CA and a server certificate (127.0.0.1, localhost) made at
start with the openssl command, scripted answers per path, and a count of requests.

    with HttpsServer() as server:
        server.route("/data/v17/g3/a.dat", body=b"abc")
        server.route("/old", status=302, headers={"Location": server.base_url + "/new"})
        os.environ["VANTORIA_ANPR_CA_BUNDLE"] = server.ca_bundle_path
"""

import collections
import http.server
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time

_OPENSSL_CONF = """
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
authorityKeyIdentifier = keyid:always
"""


def _make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    with open(os.path.join(folder, "openssl.cnf"), "w") as f:
        f.write(_OPENSSL_CONF)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Vantoria Test CA", "-config", "openssl.cnf", "-extensions", "ca")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1",
        "-config", "openssl.cnf")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "openssl.cnf", "-extensions", "server")


class HttpsServer:
    """Answers GET and POST for exact paths (query ignored) with scripted responses."""

    def __init__(self):
        self._dir = tempfile.mkdtemp(prefix="vt-https-")
        _make_certificates(self._dir)
        self.ca_bundle_path = os.path.join(self._dir, "ca.pem")
        self._routes = {}
        self._hits = collections.Counter()
        self.targets = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                path = self.path.split("?", 1)[0]
                with outer._lock:
                    outer._hits[path] += 1
                    outer.targets.append(self.path)
                    route = outer._routes.get(path)
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                if route is None:
                    route = dict(status=404, headers={}, body=b"not found", cut_after=None, stall=0)
                if callable(route):
                    route(self)
                    return
                body = route["body"]
                self.send_response(route["status"])
                for k, v in route["headers"].items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                if route["stall"]:
                    outer._stopping.wait(route["stall"])
                sent = body if route["cut_after"] is None else body[: route["cut_after"]]
                try:
                    self.wfile.write(sent)
                except OSError:
                    pass

            do_GET = _answer
            do_POST = _answer

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self._dir, "server.pem"), os.path.join(self._dir, "server.key"))
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self.base_url = f"https://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def route(self, path, status=200, body=b"", headers=None, cut_after=None, stall=0.0):
        """Scripted answer; cut_after sends only that many body bytes while announcing all;
        stall waits that many seconds after the headers."""
        with self._lock:
            self._routes[path] = dict(status=status, body=bytes(body), headers=dict(headers or {}),
                                      cut_after=cut_after, stall=stall)

    def handle(self, path, handler):
        """handler(request_handler) writes the whole answer itself."""
        with self._lock:
            self._routes[path] = handler

    def hits(self, path):
        with self._lock:
            return self._hits[path]

    def close(self):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
