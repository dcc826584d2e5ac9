"""Black-box runs of the real vt-anpr process manager, each test with its own data home.

As root the suite moves into a network namespace of its own first, so servers of other suites on
this machine are neither seen nor stopped (`stop --all` stops every server it finds)."""

import ctypes
import json
import os
import signal
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

BIN = os.environ["VT_ANPR_BIN"]


def _isolate_network():
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return True


ISOLATED = _isolate_network()


def free_port():
    # Two free ports in a row, so an upgrade's temporary port (port + 1) is free as well.
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port + 1))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port pair")


def processes_of(home):
    """Live processes whose environment names this data home."""
    marker = f"VANTORIA_ANPR_HOME={home}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if marker in (entry / "environ").read_bytes().split(b"\0"):
                if (entry / "stat").read_text().rsplit(")", 1)[1].split()[0] != "Z":
                    found.append(int(entry.name))
        except OSError:
            continue
    return found


class Home:
    def __init__(self, path, port):
        self.path = path
        self.port = port
        (path / "server").mkdir(parents=True)
        (path / "server" / "server_config.yaml").write_text(f"server:\n  port: {port}\n")

    @property
    def pid_file(self):
        return self.path / "server" / "server.pid"

    @property
    def log(self):
        return self.path / "server" / "logs" / "server.log"

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ANPR_") and k != "VANTORIA_ANPR_STARTED_BY"}
        env["VANTORIA_ANPR_HOME"] = str(self.path)
        env["LC_ALL"] = "C"
        env.update(extra)
        return env

    def vt(self, *words, timeout=200, program=BIN, **extra):
        r = subprocess.run([program, *words], env=self.env(**extra), capture_output=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def recorded_pid(self):
        try:
            return int(self.pid_file.read_text())
        except (OSError, ValueError):
            return None


def make_home(tmp_path, name="home"):
    return Home(tmp_path / name, free_port())


@pytest.fixture
def home(tmp_path):
    h = make_home(tmp_path)
    yield h
    left = processes_of(h.path)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert not left, f"vt-anpr processes left running: {left}"


@pytest.fixture
def second_home(tmp_path):
    h = make_home(tmp_path, "second")
    yield h
    left = processes_of(h.path)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert not left, f"vt-anpr processes left running: {left}"


def health(port, host="127.0.0.1"):
    with urllib.request.urlopen(f"http://{host}:{port}/api/health", timeout=5) as r:
        return json.load(r)


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except OSError:
        return False


def wait_until(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()
