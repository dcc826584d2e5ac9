"""The real `vt-anpr server run` on a free loopback port with a private data home, for the
command-line suites that talk to a running server."""

import contextlib
import os
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

BIN = os.environ["VT_ANPR_BIN"]
SOURCE = Path(os.environ["VT_SOURCE_DIR"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def running_server(home):
    """Yields the port of a server using `home` as its data home; stops it afterwards."""
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ANPR_", "VANTORIA_ANPR_API"))}
    env.update(VANTORIA_ANPR_HOME=str(home), LC_ALL="C")
    proc = subprocess.Popen([BIN, "server", "run", "--port", str(port)], cwd=SOURCE, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 90
        while True:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=2).read()
                break
            except OSError:
                if proc.poll() is not None:
                    pytest.fail("vt-anpr server run ended before it answered")
                if time.monotonic() > deadline:
                    pytest.fail("vt-anpr server run did not answer within 90 s")
                time.sleep(0.3)
        yield port
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
