"""The process manager as a user drives it: real vt-anpr, shipped models, loopback only."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

import pytest

from conftest import BIN, ISOLATED, alive, health, make_home, wait_until

FOREIGN_SERVER = r"""
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"server_id": sys.argv[2], "models_loaded": True}).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
"""


def foreign_listener(port, server_id="someone-else", user=None):
    p = subprocess.Popen([sys.executable, "-c", FOREIGN_SERVER, str(port), server_id], user=user)
    assert wait_until(lambda: _answers(port)), "stand-in did not listen"
    return p


def _answers(port):
    try:
        health(port)
        return True
    except OSError:
        return False


def start(home, *extra, **env):
    code, out, err = home.vt("server", "start", "--daemon", *extra, **env)
    assert code == 0, out + err
    return out


def test_detached_lifecycle(home, tmp_path):
    out = start(home, "--threads", "3")
    pid = home.recorded_pid()
    log = str(home.log)
    assert re.fullmatch(
        rf"Starting server \(PID: {pid}\)\.\.\.\n  Loading models\.* done!\n"
        rf"  Dashboard: http://127\.0\.0\.1:{home.port}\n  API Docs:  http://127\.0\.0\.1:{home.port}/docs\n"
        rf"  Logs:      {re.escape(log)}\n", out), out
    assert Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1] == [
        os.path.realpath(BIN).encode(), b"server", b"run", b"--host", b"127.0.0.1", b"--port",
        str(home.port).encode(), b"--threads", b"3"]
    assert os.getsid(pid) == pid
    # The log names plates and client addresses: for the owner only.
    assert (home.log.stat().st_mode & 0o777, home.log.parent.stat().st_mode & 0o777) == (0o600, 0o700)
    h = health(home.port)
    assert (h["started_by"], h["threads"], h["server_id"]) == ("sdk-cli", 3, "vantoria-anpr")

    # A second start spawns nothing.
    code, out, _ = home.vt("server", "start", "--daemon")
    assert (code, out) == (1, f"Server already running (PID: {pid})\nURL: http://127.0.0.1:{home.port}\n")
    assert home.recorded_pid() == pid

    code, out, _ = home.vt("server", "status")
    assert code == 0
    assert out.startswith(f"Server running (PID: {pid})\n  URL: http://127.0.0.1:{home.port}\n  Version:  4.0.0\n")
    assert "  Threads:  3\n" in out and "  MMC:      " in out

    code, out, _ = home.vt("server", "list")
    row = re.search(rf"^  1   {pid} +{home.port} +4\.0\.0 +\d+s +\* \(current\)$", out, re.M)
    assert code == 0 and row, out
    assert out.endswith("1 ANPR server(s) running. * = matches current config.\n")

    # The server is found without ss, and without any listing tool at all.
    tools = tmp_path / "tools"
    tools.mkdir()
    for name in ("netstat", "lsof"):
        os.symlink(shutil.which(name), tools / name)
    empty = tmp_path / "empty"
    empty.mkdir()
    for path in (str(tools), str(empty)):
        code, out, _ = home.vt("server", "list", PATH=path)
        assert f"  1   {pid} " in out, (path, out)

    code, out, _ = home.vt("server", "restart", "--threads", "3")
    assert code == 0, out
    new_pid = home.recorded_pid()
    assert out.startswith(f"Server stopped (PID: {pid}, port {home.port})\nStarting server (PID: {new_pid})")
    assert not alive(pid) and health(home.port)["threads"] == 3

    code, out, _ = home.vt("server", "stop")
    assert (code, out) == (0, f"Server stopped (PID: {new_pid}, port {home.port})\n")
    assert not alive(new_pid) and not home.pid_file.exists()
    assert home.log.read_text().rstrip().endswith("Server shutting down")

    code, out, _ = home.vt("server", "status")
    assert (code, out) == (0, "Server is not running\n  Installed version: 4.0.0\n"
                              "  Start with: vt-anpr server start --daemon\n")


STATUS_STANDIN = r"""
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
port, mmc, record = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        with open(record, "a") as f:
            f.write(json.dumps([self.path, self.headers.get("X-VT-ANPR-Token")]) + "\n")
        code, body = 200, {"server_id": "vantoria-anpr", "version": "4.0.0", "models_loaded": True,
                           "region": "univ", "mmc_available": True}
        if self.path.startswith("/api/mmc/status"):
            code, body = (500, {}) if mmc == "500" else (200, json.loads(mmc))
        data = json.dumps(body).encode()
        self.send_response(code); self.send_header("Content-Length", str(len(data))); self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a): pass
HTTPServer(("127.0.0.1", port), H).serve_forever()
"""


@pytest.mark.parametrize("mmc, line", [
    ({"available": True, "backend": "local", "local_server_url": "http://127.0.0.1:8090"}, "Available (local)"),
    ({"available": True, "backend": "cloud", "usage_known": False, "mmc_calls_today": 0, "mmc_daily_limit": 0},
     "Available (quota unknown)"),
    ({"available": True, "backend": "cloud", "mmc_calls_today": 12, "mmc_daily_limit": 500, "mmc_remaining": 488},
     "Available (12/500 today, 488 remaining)"),
    ({"error": "usage service refused"}, "Error - usage service refused"),
    ("500", "Available (quota unknown)"),
])
def test_status_enrichment_line_and_token(home, tmp_path, mmc, line):
    code, out, _ = home.vt("server", "token")
    token = out.split()[2]
    record = tmp_path / "probes"
    p = subprocess.Popen([sys.executable, "-c", STATUS_STANDIN, str(home.port),
                          mmc if isinstance(mmc, str) else json.dumps(mmc), str(record)])
    try:
        assert wait_until(lambda: _answers(home.port)), "stand-in did not listen"
        record.unlink()
        code, out, _ = home.vt("server", "status")
        assert code == 0 and f"\n  MMC:      {line}\n" in out, out
        # The probes carry the data home's token, so a server bound beyond loopback answers them fully.
        probes = [json.loads(x) for x in record.read_text().splitlines()]
        assert probes[-2:] == [["/api/health?detailed=true", token], ["/api/mmc/status", token]], probes
    finally:
        p.kill()
        p.wait()


@pytest.mark.parametrize("content", ["999999\n", "not a pid", "0", "sleeper"])
def test_pid_files_that_lie(home, content):
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        home.pid_file.write_text(str(sleeper.pid) if content == "sleeper" else content)
        code, out, _ = home.vt("server", "status")
        assert code == 0 and out.startswith("Server is not running\n")
        assert not home.pid_file.exists()
        home.pid_file.write_text(str(sleeper.pid) if content == "sleeper" else content)
        code, out, _ = home.vt("server", "stop")
        stale = f"Stale pid-file (PID {sleeper.pid} is not an ANPR server) \u2014 clearing it.\n"
        assert (code, out) == (1, (stale if content == "sleeper" else "") + "Server is not running\n")
        assert sleeper.poll() is None and not home.pid_file.exists()
    finally:
        sleeper.kill()
        sleeper.wait()


@pytest.mark.parametrize("kind", ["link to /dev/zero", "fifo"])
def test_pid_file_that_never_ends_is_not_read(home, kind):
    if kind == "fifo":
        os.mkfifo(home.pid_file)
    else:
        home.pid_file.symlink_to("/dev/zero")
    code, out, _ = home.vt("server", "status", timeout=30)
    assert (code, out.splitlines()[0]) == (0, "Server is not running")
    assert not home.pid_file.exists() and not home.pid_file.is_symlink()


@pytest.mark.parametrize("name, own_home", [("vt-anpr-imposter", True), ("vt-anpr", False)])
def test_pid_file_naming_another_program_or_data_home_is_not_stopped(home, tmp_path, name, own_home):
    # A shell copied under the name runs ./server, so its command line reads "<name> server run".
    folder = tmp_path / "bin"
    folder.mkdir()
    shutil.copy2("/bin/sh", folder / name)
    (folder / "server").write_text("read line\n")  # a builtin: no child to leave behind
    env = home.env() if own_home else {**home.env(), "VANTORIA_ANPR_HOME": str(tmp_path / "other-home")}
    p = subprocess.Popen([str(folder / name), "server", "run"], cwd=folder, env=env, stdin=subprocess.PIPE)
    try:
        assert wait_until(lambda: Path(f"/proc/{p.pid}/cmdline").read_bytes().endswith(b"server\0run\0"))
        home.pid_file.write_text(str(p.pid))
        code, out, _ = home.vt("server", "stop")
        assert (code, out) == (1, f"Stale pid-file (PID {p.pid} is not an ANPR server) \u2014 clearing it.\n"
                                  "Server is not running\n")
        assert p.poll() is None
    finally:
        p.kill()
        p.wait()
        p.stdin.close()


def test_two_starts_at_once_keep_one_server_and_its_record(home):
    runs = [subprocess.Popen([BIN, "server", "start", "--daemon"], env=home.env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL) for _ in range(2)]
    results = sorted((r.wait(timeout=200), r.stdout.read().decode()) for r in runs)
    for r in runs:
        r.stdout.close()
        r.stderr.close()
    pid = home.recorded_pid()
    assert [code for code, _ in results] == [0, 1], results
    assert results[1][1] == f"Server already running (PID: {pid})\nURL: http://127.0.0.1:{home.port}\n"
    assert alive(pid) and health(home.port)["server_id"] == "vantoria-anpr"
    code, out, _ = home.vt("server", "stop")
    assert (code, out) == (0, f"Server stopped (PID: {pid}, port {home.port})\n")


def test_killed_server_then_new_start(home):
    start(home)
    pid = home.recorded_pid()
    os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: not alive(pid))
    code, out, _ = home.vt("server", "status")
    assert out.startswith("Server is not running\n") and not home.pid_file.exists()
    code, out, _ = home.vt("server", "stop")
    assert (code, out) == (1, "Server is not running\n")
    start(home)
    pid = home.recorded_pid()
    code, out, _ = home.vt("server", "stop")
    assert (code, out) == (0, f"Server stopped (PID: {pid}, port {home.port})\n")


@pytest.mark.skipif(not ISOLATED, reason="stop --all would reach other suites' servers")
def test_two_servers(home, second_home):
    start(home)
    start(second_home)
    mine, other = home.recorded_pid(), second_home.recorded_pid()
    code, out, _ = home.vt("server", "stop")
    assert code == 0, out
    assert "* (current)" in out
    assert out.endswith(f"Stopping current config server (PID {mine}, port {home.port})...\n"
                        f"Server stopped (PID: {mine})\n\n"
                        "Tip: use --all to stop all, or --port/--pid to target a specific one.\n")
    assert not alive(mine) and alive(other)
    code, out, _ = home.vt("server", "stop", "--all")
    assert (code, out) == (0, f"Stopping 1 server(s)...\n  Stopped PID {other} (port {second_home.port})\n"
                              "All 1 server(s) stopped.\n")
    assert not alive(other)


def test_foreign_listener_is_refused(home):
    p = foreign_listener(home.port)
    try:
        code, out, _ = home.vt("server", "start", "--daemon")
        assert (code, out) == (1, f"Port {home.port} is in use by another application (PID {p.pid}).\n")
        assert not home.log.exists()
        cases = [
            (["stop"], f"Port {home.port} is in use by another application (PID {p.pid}).\n"
                       "Refusing to kill a non-ANPR process.\n"
                       f"(If you're sure, use: vt-anpr server stop --pid {p.pid} --force)\n"),
            (["stop", "--port", str(home.port)],
             f"No ANPR server found on port {home.port}.\n"
             f"(Port {home.port} is in use by another application \u2014 refusing to kill PID {p.pid})\n"),
            (["stop", "--pid", str(p.pid)],
             f"PID {p.pid} is not an ANPR server \u2014 refusing to kill.\n"
             "(Use --force to override, but double-check the PID first:\n"
             f"   ps -p {p.pid} -o pid,user,command )\n"),
        ]
        for words, expected in cases:
            code, out, _ = home.vt("server", *words)
            assert (code, out) == (1, expected), words
            assert p.poll() is None
        code, out, _ = home.vt("server", "stop", "--pid", str(p.pid), "--force")
        assert code == 0
        assert out == (f"\u26a0\ufe0f  PID {p.pid} is not a known ANPR server, killing anyway (--force).\n"
                       f"Server stopped (PID: {p.pid}, port {home.port})\n")
        assert p.wait(timeout=5) == -signal.SIGKILL
    finally:
        p.kill()
        p.wait()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs another user")
def test_other_users_server_is_not_ours(home):
    p = foreign_listener(home.port, "vantoria-anpr", user="nobody")
    try:
        code, out, _ = home.vt("server", "list")
        assert out == "\nNo ANPR servers running.\n"
        code, out, _ = home.vt("server", "stop", "--port", str(home.port))
        assert code == 1 and out.startswith(f"No ANPR server found on port {home.port}.\n")
        code, out, _ = home.vt("server", "stop")
        assert code == 1 and "Refusing to kill a non-ANPR process." in out
        assert p.poll() is None
    finally:
        p.kill()
        p.wait()


def test_child_dying_at_once(home):
    # The manager reads only host and port; the server refuses the thread count at once.
    home.path.joinpath("server", "server_config.yaml").write_text(f"server:\n  port: {home.port}\n  threads: lots\n")
    t0 = time.monotonic()
    code, out, _ = home.vt("server", "start", "--daemon")
    assert time.monotonic() - t0 < 10
    log = f"Check logs:\n  {home.log}\n"
    assert code == 1
    assert out == "Error: Server failed to start. " + log or re.fullmatch(
        rf"Starting server \(PID: \d+\)\.\.\.\n  Loading models\.*\nError: Server process died during startup\. "
        + re.escape(log), out), out
    assert not home.pid_file.exists()
    assert "invalid literal for int() with base 10: 'lots'" in home.log.read_text()


def test_interrupted_wait_leaves_server_running(home):
    p = subprocess.Popen([BIN, "server", "start", "--daemon"], env=home.env(ANPR_DETECTOR_VERSION="v16"),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert wait_until(lambda: home.recorded_pid() is not None and home.log.exists())
    time.sleep(4)
    p.send_signal(signal.SIGINT)
    p.communicate(timeout=20)
    pid = home.recorded_pid()
    assert pid is not None and alive(pid)
    code, out, _ = home.vt("server", "stop")
    assert code == 0 and not alive(pid)


def test_never_healthy_times_out(home):
    # The deadline is 120 s unless the setting shortens it; the lines are the same.
    t0 = time.monotonic()
    code, out, _ = home.vt("server", "start", "--daemon", ANPR_DETECTOR_VERSION="v16",
                           VANTORIA_ANPR_READY_TIMEOUT="12")
    took = time.monotonic() - t0
    pid = home.recorded_pid()
    assert code == 1 and 12 <= took < 25
    assert re.fullmatch(
        rf"Starting server \(PID: {pid}\)\.\.\.\n  Loading models\.{{3,7}}\n"
        r"  Timeout waiting for models \(server may still be loading\)\.\n"
        rf"  Check: vt-anpr server status\n  Logs:  {re.escape(str(home.log))}\n", out), out
    assert alive(pid)
    code, out, _ = home.vt("server", "stop")
    assert code == 0 and not alive(pid)


def test_foreground_start(home):
    p = subprocess.Popen([BIN, "server", "start", "--threads", "2"], env=home.env(), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        banner = [p.stdout.readline() for _ in range(9)]
        rule = "=" * 60 + "\n"
        assert banner == [rule, "  Vantoria ANPR Server\n", rule,
                          f"  Dashboard: http://127.0.0.1:{home.port}\n",
                          f"  API Docs:  http://127.0.0.1:{home.port}/docs\n", "  Threads:   2\n", rule,
                          "  Press Ctrl+C to stop\n", "\n"]
        assert wait_until(lambda: _answers(home.port), timeout=60)
        assert health(home.port)["started_by"] == "sdk-cli"
        p.send_signal(signal.SIGINT)
        assert p.wait(timeout=10) == 0
        assert not _answers(home.port)
    finally:
        p.kill()
        p.wait()
