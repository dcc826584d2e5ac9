"""A real `vt-anpr server run` on a free loopback port with a temporary data home."""

import http.client
import json
import os
import socket
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

BIN = os.environ["VT_ANPR_BIN"]
SOURCE = Path(os.environ["VT_SOURCE_DIR"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_port():
    return free_port()  # nothing listens there once the probe socket is closed


class Server:
    def __init__(self, home, env=None, args=()):
        self.home = Path(home)
        self.port = free_port()
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("ANPR_", "VANTORIA_ANPR_"))}
        full_env["VANTORIA_ANPR_HOME"] = str(self.home)
        # The cloud service stands on a closed loopback port: nothing leaves the machine.
        full_env["VANTORIA_ANPR_MMC_URL"] = f"https://127.0.0.1:{closed_port()}/v1/mmc/anpr"
        full_env.update(env or {})
        self.log_path = self.home / "stdout.log"
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [BIN, "server", "run", "--host", "127.0.0.1", "--port", str(self.port), *args],
            cwd=SOURCE, env=full_env, stdout=self.log_file, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            assert self.proc.poll() is None, self.output()
            try:
                if self.get("/api/health")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError("server did not start: " + self.output())

    @property
    def db_path(self):
        return self.home / "server" / "server_history.db"

    @property
    def images(self):
        return self.home / "server" / "results" / "images"

    def output(self):
        return self.log_path.read_text(errors="replace")

    def request(self, method, path, body=None, headers=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            if body is not None and not isinstance(body, (bytes, str)):
                body = json.dumps(body)
                headers = {"Content-Type": "application/json", **(headers or {})}
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.getheaders(), r.read()
        finally:
            conn.close()

    def get(self, path):
        status, _, data = self.request("GET", path)
        return status, data

    def json(self, method, path, body=None):
        status, _, data = self.request(method, path, body)
        return status, json.loads(data)

    def stop(self, timeout=5):
        self.proc.terminate()
        try:
            return self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.log_file.close()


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


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("home"))
    yield s
    s.stop()


@pytest.fixture
def db(server):
    clear_tables(server.db_path)
    return server.db_path
