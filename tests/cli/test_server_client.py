"""The server client commands (token, logs, detect, health, mmc, region) run as a user runs them:
against the real `vt-anpr server run`, and against a small stand-in for answers the real server
will not give on demand."""

import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest
from conftest import free_port, running_server

BIN = os.environ["VT_ANPR_BIN"]
SOURCE = Path(os.environ["VT_SOURCE_DIR"])
SAMPLE = SOURCE / "models" / "sample.jpg"


def vt(home, *words, cwd=None, env=None, timeout=60):
    full = {k: v for k, v in os.environ.items() if not k.startswith(("ANPR_", "VANTORIA_ANPR_API"))}
    full.update(VANTORIA_ANPR_HOME=str(home), LC_ALL="C", **(env or {}))
    r = subprocess.run([BIN, *words], cwd=cwd or SOURCE, env=full, capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8", "replace")


class StandIn:
    """Answers per path: (status, reason, body bytes, content type); records every request."""

    def __init__(self):
        self.answers = {}
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                outer.requests.append((self.command, self.path, dict(self.headers), body))
                status, reason, payload, ctype = outer.answers.get(self.path.split("?")[0], (404, "Not Found", b"{}", "application/json"))
                if callable(payload):
                    payload = payload(body)
                self.send_response(status, reason)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = _answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def json(self, path, value, status=200, reason="OK"):
        self.answers[path] = (status, reason, json.dumps(value).encode(), "application/json")


@pytest.fixture
def standin():
    s = StandIn()
    yield s
    s.server.shutdown()
    s.server.server_close()


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture(scope="module")
def real_server(tmp_path_factory):
    home = tmp_path_factory.mktemp("server-home")
    with running_server(home) as port:
        yield home, port


def skip_unless_built(port, method, path):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, data=b"" if method != "GET" else None)
    try:
        urllib.request.urlopen(req, timeout=10).read()
    except urllib.error.HTTPError as e:
        if e.code == 501:
            pytest.skip(f"{method} {path} answers 501 in this build: its route is built by another issue")


# ---- against the real server -------------------------------------------------------------------


def test_health_of_a_running_server_and_of_a_closed_port(real_server):
    home, port = real_server
    status, out, _ = vt(home, "server", "health", "--port", str(port))
    assert status == 0
    labels = [line[:11] for line in out.splitlines()]
    monitor = ["Healthy:   ", "Memory:    "] if "Healthy:   " in labels else []  # only while its monitor runs
    assert labels == ["Status:    ", "Version:   ", "SDK:       ", "Detector:  ", "OCR:       ", "Region:    ",
                      "Threads:   ", "Requests:  ", "Errors:    ", "Uptime:    ", *monitor, "MMC:       "], out
    assert "Status:    ok\n" in out and "Detector:  v17\n" in out and "OCR:       v17\n" in out
    assert "Region:    univ\n" in out and re.search(r"^Threads:   \d+$", out, re.M)
    closed = free_port()
    status, out, _ = vt(home, "server", "health", "--port", str(closed))
    assert status == 0
    assert re.fullmatch(rf"Error: Could not reach server at http://127\.0\.0\.1:{closed} \(.+\)\n", out)


def test_detect_against_the_running_server(real_server, tmp_path):
    home, port = real_server
    skip_unless_built(port, "GET", "/api/region")
    shutil.copy(SAMPLE, tmp_path / 'we"ird.jpg')
    (tmp_path / "notes.txt").write_text("not an image")
    status, out, _ = vt(home, "server", "detect", str(SAMPLE), "--port", str(port))
    assert status == 0
    assert re.fullmatch(r"  sample\.jpg: 1 plate\(s\)  \[\d+\.\d\ds\]\n    VT482KX \(\d\d%\)\n", out), out
    status, out, _ = vt(home, "server", "detect", 'we"ird.jpg', "notes.txt", "--port", str(port), cwd=tmp_path)
    assert status == 0
    assert re.fullmatch(r'  we"ird\.jpg: 1 plate\(s\)  \[\d+\.\d\ds\]\n    VT482KX \(\d\d%\)\n'
                        r"Skipping notes\.txt: unsupported format\n\nTotal: 2 images processed\n", out), out


def test_region_and_mmc_against_the_running_server(real_server):
    home, port = real_server
    skip_unless_built(port, "GET", "/api/region")
    status, out, _ = vt(home, "server", "region", "--port", str(port))
    assert status == 0
    assert out.startswith("Region:    univ\n") and re.search(r"^Available: .+, \+ 80 country codes$", out, re.M)
    # A region the shipped reader holds: for one it lacks (korea) the server falls back to univ.
    status, out, _ = vt(home, "server", "region", "china", "--port", str(port))
    assert out == "Region changed: univ \u2192 china\n"
    vt(home, "server", "region", "univ", "--port", str(port))
    skip_unless_built(port, "GET", "/api/mmc/status")
    status, out, _ = vt(home, "server", "mmc", "--port", str(port))
    assert status == 0 and re.fullmatch(r"MMC:       \w+\n(Detect|Note):      .+\n", out), out


# ---- against the stand-in ----------------------------------------------------------------------

HEALTH = {"status": "ok", "version": "1.2.3", "sdk_version": "1.2.3", "detector_version": "v17",
          "ocr_version": "v17", "region": "univ", "threads": 4, "requests_served": 7, "errors": 0}


@pytest.mark.parametrize("answer, tail", [
    ({**HEALTH, "uptime": 59.6, "health_check": {"healthy": True, "memory_mb": 812.4}, "mmc_available": True},
     ["Uptime:    60s", "Healthy:   Yes", "Memory:    812 MB", "MMC:       Available"]),
    ({**HEALTH, "uptime": 100, "health_check": {"healthy": False, "memory_mb": 0}},
     ["Uptime:    2m", "Healthy:   No", "MMC:       Unavailable"]),
    ({**HEALTH, "uptime": 5400}, ["Uptime:    1.5h", "MMC:       Unavailable"]),
    ({"status": "ok", "uptime": 3599}, ["Uptime:    60m", "MMC:       Unavailable"]),
])
def test_health_lines(standin, home, answer, tail):
    standin.json("/api/health", answer)
    status, out, _ = vt(home, "server", "health", "--port", str(standin.port))
    lines = out.splitlines()
    assert status == 0 and lines[-len(tail):] == tail and len(lines) == 9 + len(tail)
    if "threads" not in answer:
        assert lines[6:9] == ["Threads:   ?", "Requests:  0", "Errors:    0"]
    method, path, _, _ = standin.requests[0]
    assert (method, path) == ("GET", "/api/health?detailed=true")


@pytest.mark.parametrize("command, path, answer, expected", [
    (["mmc"], "/api/mmc/status", (401, "Unauthorized", b'{"detail": "Invalid or missing API token"}'),
     "Error: HTTP 401: Invalid or missing API token\n"),
    (["health"], "/api/health", (503, "Service Unavailable", b"<html>busy</html>"),
     "Error: HTTP 503: Service Unavailable\n"),
    (["health"], "/api/health", (200, "OK", b"<html>a web page</html>"), "Error: Could not reach server at {base} ("),
    (["mmc"], "/api/mmc/status", (200, "OK", b"[1, 2]"), "Error: Could not reach server at {base} ("),
    (["region", "mars"], "/api/region", (400, "Bad Request", b'{"detail": "Unknown region"}'),
     "Error: HTTP 400: Unknown region\n"),
])
def test_refusals_and_bad_answers_are_one_error_line(standin, home, command, path, answer, expected):
    status_code, reason, body = answer
    standin.answers[path] = (status_code, reason, body, "text/html")
    status, out, _ = vt(home, "server", *command, "--port", str(standin.port))
    expected = expected.format(base=f"http://127.0.0.1:{standin.port}")
    assert status == 0 and out.startswith(expected) and out.count("\n") == 1, out


@pytest.mark.parametrize("answer, expected", [
    ({"available": True, "backend": "cloud", "mmc_daily_limit": 500, "mmc_calls_today": 12, "mmc_remaining": 488},
     "MMC:       Available\nUsage:     12/500 today (488 remaining)\nDetect:    vt-anpr server detect car.jpg --mmc\n"),
    ({"available": True, "backend": "cloud", "mmc_daily_limit": 0},
     "MMC:       Available\nDetect:    vt-anpr server detect car.jpg --mmc\n"),
    ({"available": True, "backend": "local"}, "MMC:       Available\nDetect:    vt-anpr server detect car.jpg --mmc\n"),
    ({"available": False}, "MMC:       Unavailable\nNote:      MMC requires internet. Restart server when online.\n"),
])
def test_mmc_lines(standin, home, answer, expected):
    standin.json("/api/mmc/status", answer)
    assert vt(home, "server", "mmc", "--port", str(standin.port))[:2] == (0, expected)


@pytest.mark.parametrize("region, regions, expected", [
    ({"default_region": "univ", "active_region": "univ"}, {"internal_groups": ["univ", "eu"]},
     "Region:    univ\nAvailable: univ, eu, + 80 country codes\n"),
    ({"default_region": "univ", "active_region": "korea"}, {"internal_groups": []},
     "Region:    univ\nActive:    korea\n"),
    ({"active_region": "eu"}, None,
     "Region:    ?\nActive:    eu\nAvailable: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, china, japan,"
     " + country codes\n"),
])
def test_region_lines(standin, home, region, regions, expected):
    standin.json("/api/region", region)
    if regions is not None:
        standin.json("/api/regions", regions)
    assert vt(home, "server", "region", "--port", str(standin.port))[:2] == (0, expected)


def test_region_change_sends_the_name_as_typed(standin, home):
    standin.json("/api/region", {"previous_region": "univ", "current_region": "korea"})
    assert vt(home, "server", "region", "kr", "--port", str(standin.port))[:2] == (0, "Region changed: univ \u2192 korea\n")
    method, _, headers, body = standin.requests[0]
    assert method == "PUT" and headers["Content-Type"] == "application/json" and json.loads(body) == {"region": "kr"}


def test_region_change_with_nothing_listening(home):
    status, out, _ = vt(home, "server", "region", "korea", "--port", str(free_port()))
    assert status == 0 and out.startswith("Error: ") and "\u2192" not in out and out.count("\n") == 1


def multipart_parts(body, content_type):
    boundary = content_type.split("boundary=")[1].encode()
    assert body.endswith(b"--" + boundary + b"--\r\n")
    return body.split(b"--" + boundary)[1:-1]


def test_detect_uploads_prints_and_counts(standin, home, tmp_path):
    plates = {"results": [{"plate_text": "AB123", "confidence": 99.6, "mmc_make": "Toyota", "mmc_color": "red",
                           "mmc_model": ""},
                          {"confidence": 0}], "processing_sec": 0.125}
    standin.json("/api/anpr/mmc", plates)
    image = bytes(range(256)) * 3
    for name in ["A.JPG", 'we"ird.png', ".hidden.png", "notes.txt", "shot[1].jpg"]:
        (tmp_path / name).write_bytes(image)
    status, out, _ = vt(home, "server", "detect", "*.JPG", "*.png", "*.txt", "shot[1].jpg", "missing.jpg", "--mmc",
                        "--region", "korea", "--port", str(standin.port), cwd=tmp_path)
    expected = ("Warning: missing.jpg not found, skipping\n"
                "  A.JPG: 2 plate(s)  [0.12s]\n    AB123 (100%)  red Toyota\n    ? (0%)\n"
                "  we\"ird.png: 2 plate(s)  [0.12s]\n    AB123 (100%)  red Toyota\n    ? (0%)\n"
                "Skipping notes.txt: unsupported format\n"
                "  shot[1].jpg: 2 plate(s)  [0.12s]\n    AB123 (100%)  red Toyota\n    ? (0%)\n"
                "\nTotal: 4 images processed\n")
    assert status == 0 and out == expected
    assert len(standin.requests) == 3
    method, path, headers, body = standin.requests[1]
    assert (method, path) == ("POST", "/api/anpr/mmc") and headers["Content-Length"] == str(len(body))
    file_part, region_part = multipart_parts(body, headers["Content-Type"])
    assert file_part == (b'\r\nContent-Disposition: form-data; name="image"; filename="we%22ird.png"\r\n'
                         b"Content-Type: image/jpeg\r\n\r\n" + image + b"\r\n")
    assert region_part == b'\r\nContent-Disposition: form-data; name="region"\r\n\r\nkorea\r\n'


@pytest.mark.parametrize("words, expected", [
    (["missing.jpg"], "Warning: missing.jpg not found, skipping\nNo images provided.\n"
                      "Usage: vt-anpr server detect <image> [image2 ...] [--region korea] [--mmc]\n"),
    (["a.jpg"], "  a.jpg: Error - server not reachable ("),
])
def test_detect_without_images_or_server(home, tmp_path, words, expected):
    (tmp_path / "a.jpg").write_bytes(b"x")
    status, out, _ = vt(home, "server", "detect", *words, "--port", str(free_port()), cwd=tmp_path)
    assert status == 0 and out.startswith(expected) and "Total" not in out


@pytest.mark.parametrize("answer, line", [
    ((200, "OK", json.dumps({"results": [], "processing_sec": 0}).encode()), "  a.jpg: (no plates)  [0.00s]"),
    ((401, "Unauthorized", b'{"detail": "Invalid or missing API token"}'),
     "  a.jpg: Error - HTTP 401: Invalid or missing API token"),
    ((200, "OK", b"<html></html>"), "  a.jpg: Error - "),
    # A recognition the server could not do is its error, not "no plates".
    ((200, "OK", json.dumps({"success": False, "results": [], "processing_sec": 0.01,
                             "error": "cannot decode image: Premature end of JPEG file"}).encode()),
     "  a.jpg: Error - cannot decode image: Premature end of JPEG file\n"),
])
def test_detect_answers(standin, home, tmp_path, answer, line):
    standin.answers["/api/anpr"] = (*answer, "application/json")
    (tmp_path / "a.jpg").write_bytes(b"x")
    status, out, _ = vt(home, "server", "detect", "a.jpg", "--port", str(standin.port), cwd=tmp_path)
    assert status == 0 and out.startswith(line) and out.count("\n") == 1, out


def test_detect_folder_named_like_an_image(standin, home, tmp_path):
    (tmp_path / "sub.jpg").mkdir()
    status, out, _ = vt(home, "server", "detect", "sub.jpg", "--port", str(standin.port), cwd=tmp_path)
    assert (status, out) == (0, "  sub.jpg: Error - [Errno 21] Is a directory: 'sub.jpg'\n")
    assert standin.requests == []


def test_detect_reply_after_the_time_out_is_not_unreachable(standin, home, tmp_path):
    def late(body):
        time.sleep(31)  # the client waits 30 s for each answer
        return b"{}"
    standin.answers["/api/anpr"] = (200, "OK", late, "application/json")
    (tmp_path / "a.jpg").write_bytes(b"x")
    status, out, _ = vt(home, "server", "detect", "a.jpg", "--port", str(standin.port), cwd=tmp_path)
    assert (status, out) == (0, "  a.jpg: Error - timed out\n")


def loopback_name_other_than_localhost():
    for name in ("ip6-localhost", "vm", "runsc"):
        try:
            if socket.gethostbyname(name).startswith("127."):
                return name
        except OSError:
            pass
    pytest.skip("no host name other than localhost resolves to loopback here")


def test_stored_token_goes_only_to_this_machine(standin, home):
    token = vt(home, "server", "token")[1].splitlines()[0].split(": ")[1]
    standin.json("/api/mmc/status", {"available": False})
    other = loopback_name_other_than_localhost()
    cases = [("127.0.0.1", {}, token), ("localhost", {}, token), (other, {}, None),
             (other, {"VANTORIA_ANPR_API_TOKEN": " mine "}, "mine")]
    for host, env, sent in cases:
        standin.requests.clear()
        vt(home, "server", "mmc", "--host", host, "--port", str(standin.port), env=env)
        assert standin.requests[0][2].get("X-VT-ANPR-Token") == sent, host


# ---- token and logs ----------------------------------------------------------------------------


@pytest.mark.parametrize("env, link_host", [
    ({}, "127.0.0.1"), ({"ANPR_HOST": "0.0.0.0"}, "127.0.0.1"), ({"ANPR_HOST": "192.168.1.10"}, "192.168.1.10"),
    ({"ANPR_HOST": "::1"}, "[::1]"),
])
def test_token_lines(home, env, link_host):
    status, out, _ = vt(home, "server", "token", env={"ANPR_PORT": "8123", **env})
    token = (home / "server" / "api_token").read_text().strip()
    assert status == 0 and len(token) == 43
    assert out == (f"API token: {token}\nDashboard sign-in: http://{link_host}:8123/login#t={token}\n"
                   "Scripts from other machines send it as:  Authorization: Bearer <token>\n")


def test_token_rotate(home):
    first = vt(home, "server", "token")[1].splitlines()[0]
    assert vt(home, "server", "token")[1].splitlines()[0] == first
    status, out, _ = vt(home, "server", "token", "--rotate")
    lines = out.splitlines()
    assert status == 0 and lines[0] != first and len(lines) == 4
    assert lines[3] == "New token written. Restart the server to use it: vt-anpr server restart"
    assert lines[0] == "API token: " + (home / "server" / "api_token").read_text().strip()


@pytest.mark.parametrize("content, words, expected", [
    (b"one\ntwo \xff\nthree\n", ["-n", "2"], "two \ufffd\nthree\n"),
    (b"one\r\ntwo\nthree", ["--lines", "5"], "one\ntwo\nthree\n"),
    (b"a\nb\nc\n", ["-n", "0"], "a\nb\nc\n"),
    (b"", [], ""),
    (b"x" * 70000 + b"\n" + b"y\n" * 100000 + b"end\n", ["-n", "1"], "end\n"),
    (b"x" * 70000 + b"\n" + b"y\n" * 60, [], "y\n" * 50),
], ids=["invalid-utf8", "fewer-than-n", "zero", "empty", "long-tail", "default-50"])
def test_logs_last_lines(home, content, words, expected):
    assert vt(home, "server", "logs", *words)[:2] == (0, "No log file found\n")
    (home / "server" / "logs").mkdir(parents=True)
    (home / "server" / "logs" / "server.log").write_bytes(content)
    assert vt(home, "server", "logs", *words)[:2] == (0, expected)


def test_logs_follow_ends_on_ctrl_c(home):
    log = home / "server" / "logs" / "server.log"
    log.parent.mkdir(parents=True)
    log.write_text("first\n")
    env = {k: v for k, v in os.environ.items()}
    env.update(VANTORIA_ANPR_HOME=str(home), LC_ALL="C")
    proc = subprocess.Popen([BIN, "server", "logs", "--follow"], env=env, stdout=subprocess.PIPE,
                            start_new_session=True)
    assert proc.stdout.readline() == b"first\n"
    os.killpg(proc.pid, 2)  # what the terminal does on Ctrl-C: the whole foreground group
    assert proc.wait(timeout=15) == 0
    assert group_members(proc.pid, "tail") == []


def group_members(group, name):
    """The processes called `name` in process group `group`, read from /proc (procps's pgrep
    hangs at start with the AddressSanitizer runtime preloaded, as the instrumented runs do)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue  # gone meanwhile
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        pgrp = int(stat[stat.rindex(")") + 2:].split()[2])
        if comm == name and pgrp == group:
            found.append(int(entry))
    return found
