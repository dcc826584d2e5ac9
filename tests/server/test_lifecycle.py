"""Model and enrichment lifecycle of the real server: start-up lines, health, the monitor's reloads,
the model change and credential reload routes, and the local engine's child at shut-down."""

import concurrent.futures
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

SOURCE = pathlib.Path(os.environ["VT_SOURCE_DIR"])
sys.path.insert(0, str(SOURCE / "tests" / "support"))
from https_server import HttpsServer  # noqa: E402

BIN = os.environ["VT_ANPR_BIN"]
FAKE_LLAMA = SOURCE / "tests" / "fixtures" / "fake_llama_server" / "llama-server"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """`vt-anpr server run` on a loopback port with its own data home."""

    def __init__(self, home, env=None, config=""):
        self.home = pathlib.Path(home)
        (self.home / "server").mkdir(parents=True, exist_ok=True)
        (self.home / "server" / "server_config.yaml").write_text(config)
        self.port = free_port()
        self.log_path = self.home / "console.log"
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("ANPR_", "VANTORIA_ANPR_USERNAME", "VANTORIA_ANPR_SIGNATURE"))}
        full_env.update({"VANTORIA_ANPR_HOME": str(self.home), "HOME": str(self.home)})
        full_env.update(env or {})
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen([BIN, "server", "run", "--host", "127.0.0.1", "--port", str(self.port)],
                                     stdout=self._log, stderr=subprocess.STDOUT, env=full_env)

    def wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, self.log()
            try:
                self.call("GET", "/api/health", timeout=2)
                return self
            except OSError:
                time.sleep(0.1)
        raise AssertionError("server not ready:\n" + self.log())

    def call(self, method, path, body=None, raw=None, timeout=60):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data is not None else {})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def log(self):
        return self.log_path.read_text()

    def messages(self):
        # "[HH:MM:SS] [icon] message"
        return [line.split("] ", 2)[-1] for line in self.log().splitlines() if line.startswith("[")]

    def wait_log(self, message, timeout=30, after=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if message in self.messages()[after:]:
                return
            time.sleep(0.1)
        raise AssertionError(f"{message!r} not logged:\n" + self.log())

    def terminate(self):
        """SIGTERM; the seconds until the process ended."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self._log.close()
        return time.monotonic() - t0


@pytest.fixture
def servers():
    started = []

    def start(home, **kw):
        server = Server(home, **kw)
        started.append(server)
        return server

    yield start
    for server in started:
        if server.proc.poll() is None:
            server.terminate()


def write_login(home, user="fleet-user", signature="fleet-signature"):
    (pathlib.Path(home) / ".vantoria_env").write_text(
        f'export VANTORIA_ANPR_USERNAME="{user}"\nexport VANTORIA_ANPR_SIGNATURE="{signature}"\n')


def closed_port_url():
    return f"https://127.0.0.1:{free_port()}/v1/mmc/anpr"


def test_fresh_home_starts_ready_and_reports_health(servers, tmp_path):
    server = servers(tmp_path).wait_ready()
    messages = server.messages()
    for line in ["Loading detector v17 (640p_fp32, backend=cpu)...",
                 "Loading OCR v17 (fp32, region=univ, backend=cpu)...",
                 "Models loaded successfully!",
                 "MMC client init failed: Invalid credentials",
                 "Health monitor started (interval=30s, max_failures=3)"]:
        assert line in messages, server.log()
    status, health = server.call("GET", "/api/health?detailed=true")
    assert status == 200
    assert (health["models_loaded"], health["status"], health["backend_active"]) == (True, "ok", "cpu")
    check = health["health_check"]
    assert list(check) == ["model_loaded", "consecutive_failures", "uptime", "requests_served", "errors",
                           "pid", "memory_mb", "healthy"]
    assert check["healthy"] is True and check["pid"] == server.proc.pid
    assert server.terminate() < 5


def test_missing_reader_is_counted_reloaded_and_recovered_by_a_model_change(servers, tmp_path):
    write_login(tmp_path)
    server = servers(tmp_path, env={"ANPR_OCR": "bogus", "VANTORIA_ANPR_MMC_URL": closed_port_url()},
                     config="health:\n  interval: 1\n").wait_ready()
    status, health = server.call("GET", "/api/health")
    assert (health["models_loaded"], health["status"], health["backend_active"]) == (False, "degraded", None)

    server.wait_log("Health check failed (4/3): model=MISSING", timeout=20)
    tail = [m for m in server.messages() if m.startswith(("Health", "Max", "Model reload"))]
    assert tail[:7] == ["Health monitor started (interval=1s, max_failures=3)",
                        "Health check failed (1/3): model=MISSING",
                        "Health check failed (2/3): model=MISSING",
                        "Health check failed (3/3): model=MISSING",
                        "Max failures reached -- attempting model reload...",
                        "Model reload failed -- will retry next interval",
                        "Health check failed (4/3): model=MISSING"], server.log()

    # The full path runs while the models are missing, and fails with them.
    assert server.call("POST", "/api/credentials/reload") == (500, {"detail": "Model reload with new credentials failed"})

    status, body = server.call("PUT", "/api/models", {"ocr_model": "fp32"})
    assert (status, body) == (200, {"success": True, "detector_model": "640p_fp32", "ocr_model": "fp32"})
    server.wait_log("Health recovered", timeout=10, after=len(server.messages()) - 1)
    assert server.call("GET", "/api/health")[1]["models_loaded"] is True


@pytest.mark.parametrize("body,raw,status,answer", [
    ({"ocr_model": "int8"}, None, 200, {"success": True, "detector_model": "640p_fp32", "ocr_model": "int8"}),
    ({}, None, 400, {"detail": "Provide 'detector_model' and/or 'ocr_model'"}),
    ({"detector_model": None, "ocr_model": ""}, None, 400, {"detail": "Provide 'detector_model' and/or 'ocr_model'"}),
    ({"detector_model": "bogus"}, None, 500, {"detail": "Model reload failed -- reverted to previous models"}),
    (None, b"[1, 2]", 400, {"detail": "Request body must be a JSON object"}),
    (None, b"{not json", 400, {"detail": "Request body must be a JSON object"}),
])
def test_model_change(servers, tmp_path, body, raw, status, answer):
    server = servers(tmp_path).wait_ready()
    before = len(server.messages())
    assert server.call("PUT", "/api/models", body, raw=raw) == (status, answer)
    health = server.call("GET", "/api/health")[1]
    assert health["models_loaded"] is True
    reloads = [m for m in server.messages()[before:] if m == "Models loaded successfully!"]
    # A refused request loads nothing; a change loads once; a failed change keeps the running pair.
    assert len(reloads) == {200: 1, 400: 0, 500: 0}[status], server.log()
    if status == 500:
        assert "Failed to load models: Invalid model: bogus" in server.messages()[before:]


def test_failed_change_without_a_pair_to_keep_says_so(servers, tmp_path):
    server = servers(tmp_path, env={"ANPR_OCR": "bogus"}).wait_ready()
    assert server.call("GET", "/api/health")[1]["models_loaded"] is False
    assert server.call("PUT", "/api/models", {"detector_model": "also-bogus"}) == (
        500, {"detail": "Model reload failed -- the previous models could not be loaded either"})
    assert server.call("GET", "/api/health")[1]["models_loaded"] is False


def test_recognitions_during_model_changes_are_served(servers, tmp_path):
    server = servers(tmp_path).wait_ready()
    sample = (SOURCE / "models" / "sample.jpg").read_bytes()
    changing = True

    def recognise_while_changing():
        statuses = []
        while changing or not statuses:
            req = urllib.request.Request(f"http://127.0.0.1:{server.port}/api/anpr/binary", data=sample, method="POST")
            try:
                with urllib.request.urlopen(req, timeout=60) as r:
                    statuses.append((r.status, json.loads(r.read())["success"]))
            except urllib.error.HTTPError as e:
                statuses.append((e.code, None))
        return statuses

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        loops = [pool.submit(recognise_while_changing) for _ in range(2)]
        for name in ["int8", "fp32", "int8", "fp32"]:
            assert server.call("PUT", "/api/models", {"ocr_model": name})[0] == 200
        changing = False
        statuses = [s for loop in loops for s in loop.result()]
    assert set(statuses) == {(200, True)}, statuses


def test_credential_reload_without_and_with_a_login(servers, tmp_path):
    server = servers(tmp_path, env={"VANTORIA_ANPR_MMC_URL": closed_port_url()}).wait_ready()
    assert server.call("POST", "/api/credentials/reload") == (
        400, {"detail": "No valid credentials found. Run 'vt-anpr config' first."})
    assert f"Hot-reload failed: no valid credentials in {tmp_path}/" in server.messages()

    write_login(tmp_path)
    # The message says whether the login changed since the client was last built.
    for message in ("New credentials loaded -- MMC client rebuilt with them, models kept.",
                    "Credentials unchanged -- MMC client refreshed, models kept."):
        status, body = server.call("POST", "/api/credentials/reload")
        assert (status, body) == (200, {"success": True, "user_id": "fleet-user", "mmc_available": True,
                                        "models_reloaded": False, "message": message})
    assert server.call("GET", "/api/health")[1]["mmc_available"] is True
    assert "fleet-signature" not in server.log()


def test_unreadable_login_file_is_no_login(servers, tmp_path):
    (tmp_path / ".vantoria_env").write_bytes(b'export VANTORIA_ANPR_USERNAME="\xff\xfe"\n')
    server = servers(tmp_path).wait_ready()
    status, health = server.call("GET", "/api/health")
    assert status == 200 and health["models_loaded"] is True
    server.call("GET", "/api/health")
    warnings = [m for m in server.messages() if m.startswith("Cloud login file")]
    assert len(warnings) == 1, server.log()
    assert "MMC client init failed: Invalid credentials" in server.messages()


def fake_model(folder, **behaviour):
    path = pathlib.Path(folder) / "model.gguf"
    path.write_bytes(b"GGUF" + json.dumps(behaviour).encode())
    return path


def local_config(model):
    return ("mmc:\n  backend: LOCAL\n  local:\n"
            f"    model_path: {model}\n    mmproj_path: {model}\n")


def live_children(record_dir):
    """Process ids of fake servers that recorded themselves and still run."""
    alive = []
    for pid_file in pathlib.Path(record_dir).glob("*/pid"):
        pid = int(pid_file.read_text())
        try:
            os.kill(pid, 0)
            state = pathlib.Path(f"/proc/{pid}/stat").read_text().split()[2]
            if state != "Z":
                alive.append(pid)
        except (ProcessLookupError, FileNotFoundError):
            pass
    return alive


def test_local_engine_one_child_through_concurrent_reloads_and_none_after_sigterm(servers, tmp_path):
    records = tmp_path / "records"
    records.mkdir()
    model = fake_model(tmp_path)
    shim = tmp_path / "shim.py"
    shim.write_text(SHIM)
    # Every start records into its own folder, so earlier children stay visible.
    wrapper = tmp_path / "llama-server"
    wrapper.write_text("#!/bin/sh\nd=$(mktemp -d %s/run.XXXXXX)\n" % records +
                       f"exec {sys.executable} {shim} $d {FAKE_LLAMA} \"$@\"\n")
    wrapper.chmod(0o755)
    write_login(tmp_path)
    server = servers(tmp_path, env={"VANTORIA_LLAMA_SERVER": str(wrapper)},
                     config=local_config(model)).wait_ready()
    messages = server.messages()
    assert "Loading local MMC model (Qwen3-VL)... this may take a moment" in messages
    assert "MMC local (on-device VLM) enrichment enabled" in messages
    assert server.call("GET", "/api/health")[1]["mmc_available"] is True
    assert len(live_children(records)) == 1

    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        answers = list(pool.map(lambda _: server.call("POST", "/api/credentials/reload"), range(5)))
    assert [a[0] for a in answers] == [200] * 5
    assert all(a[1]["mmc_available"] for a in answers)
    assert len(live_children(records)) == 1
    assert len(list(records.glob("*/pid"))) == 6

    assert server.terminate() < 5
    assert live_children(records) == []


def test_sigterm_during_a_slow_engine_start_leaves_no_child(servers, tmp_path):
    records = tmp_path / "records"
    model = fake_model(tmp_path, start_delay=60, record_dir=str(records))
    server = servers(tmp_path, env={"VANTORIA_LLAMA_SERVER": str(FAKE_LLAMA)}, config=local_config(model))
    deadline = time.monotonic() + 30
    while not (records / "pid").exists():
        assert time.monotonic() < deadline, server.log()
        time.sleep(0.1)
    pid = int((records / "pid").read_text())
    assert server.terminate() < 5, server.log()
    assert not pathlib.Path(f"/proc/{pid}").exists() or \
        pathlib.Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z"


# Runs the fake with its record folder set per start: rewrites -m to a copy of the model whose
# behaviour names this start's folder.
SHIM = r'''
import json, os, sys
record, fake, args = sys.argv[1], sys.argv[2], sys.argv[3:]
i = args.index("-m")
raw = open(args[i + 1], "rb").read()
behaviour = json.loads(raw[4:] or b"{}")
behaviour["record_dir"] = record
copy = os.path.join(record, "model.gguf")
open(copy, "wb").write(b"GGUF" + json.dumps(behaviour).encode())
args[i + 1] = copy
os.execv(sys.executable, [sys.executable, fake] + args)
'''
