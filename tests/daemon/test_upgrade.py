"""`server upgrade` against a local HTTPS stand-in of the release service, with a copy of the
build as the installed program."""

import hashlib
import io
import os
import platform
import shutil
import socket
import sys
import tarfile
import tempfile
from pathlib import Path

import pytest

from conftest import BIN, alive, health, processes_of

sys.path.insert(0, str(Path(os.environ["VT_SOURCE_DIR"]) / "tests" / "support"))
from https_server import HttpsServer  # noqa: E402

ARCH = {"x86_64": "x64", "amd64": "x64", "aarch64": "arm64"}.get(platform.machine().lower(), platform.machine().lower())
ASSET = f"vt-anpr-linux-{ARCH}.tar.gz"


def release_archive(program_text):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        body = program_text.encode()
        info = tarfile.TarInfo("vt-anpr-release/bin/vt-anpr")
        info.size, info.mode = len(body), 0o755
        tar.addfile(info, io.BytesIO(body))
    return data.getvalue()


def new_program(real, version, extra_env=""):
    # The release's program: reports its own version, serves with the build's binary.
    return (f'#!/bin/bash\nif [ "$1" = "--version" ]; then echo "Vantoria ANPR CLI v{version}"; exit 0; fi\n'
            f'{extra_env}exec -a "$0" {real} "$@"\n')


def publish(server, archive, digest):
    asset = {"name": ASSET, "browser_download_url": f"{server.base_url}/dl/{ASSET}"}
    if digest is not None:
        asset["digest"] = "sha256:" + digest
    import json
    server.route("/anpr/vt-anpr/releases/latest", body=json.dumps({"tag_name": "v4.0.1", "assets": [asset]}).encode())
    server.route(f"/dl/{ASSET}", body=archive)


def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


@pytest.fixture
def installed():
    # Inside the build tree, where a copied program still finds the source tree's models.
    root = Path(tempfile.mkdtemp(prefix="upgrade-test-", dir=os.environ["VT_BUILD_DIR"]))
    prefix = root / "prefix" / "bin"
    prefix.mkdir(parents=True)
    program = prefix / "vt-anpr"
    shutil.copy2(os.path.realpath(BIN), program)
    real = root / "release" / "vt-anpr-new-build"
    real.parent.mkdir()
    shutil.copy2(os.path.realpath(BIN), real)
    yield program, real
    shutil.rmtree(root, ignore_errors=True)


def test_upgrade(home, installed):
    program, real = installed
    with HttpsServer() as server:
        env = {"VANTORIA_ANPR_RELEASES_URL": server.base_url + "/anpr",
               "VANTORIA_ANPR_CA_BUNDLE": server.ca_bundle_path}

        # Nothing running: the program is replaced and nothing is started.
        good = release_archive(new_program(real, "4.0.1"))
        publish(server, good, hashlib.sha256(good).hexdigest())
        code, out, _ = home.vt("server", "upgrade", "--pip-args=--pre", program=str(program), **env)
        assert code == 0, out
        assert "  Upgraded: 4.0.0 -> 4.0.1\n" in out and "[2/5] Server was not running" in out
        assert "--pip-args is ignored" in out
        assert home.vt("--version", program=str(program))[1] == "Vantoria ANPR CLI v4.0.1\n"
        assert home.recorded_pid() is None
        shutil.copy2(os.path.realpath(BIN), program)

        code, out, _ = home.vt("server", "start", "--daemon", program=str(program))
        assert code == 0, out
        old_pid = home.recorded_pid()
        original = program.read_bytes()

        # Refused (no published digest) and altered archives install nothing.
        altered = bytearray(good)
        altered[len(altered) // 2] ^= 0xFF
        for archive, digest in [(good, None), (bytes(altered), hashlib.sha256(good).hexdigest())]:
            publish(server, archive, digest)
            code, out, _ = home.vt("server", "upgrade", program=str(program), **env)
            assert code == 1, out
            lines = out.splitlines()
            assert lines[-3] == "  pip upgrade FAILED (exit code 1)"
            assert lines[-1] == "  Old server unchanged \u2014 no downtime."
            assert program.read_bytes() == original and alive(old_pid)
            assert list(program.parent.iterdir()) == [program]

        # A new program whose server never gets healthy: the old file comes back.
        never = release_archive(new_program(real, "4.0.1", "export ANPR_DETECTOR_VERSION=v16\n"))
        publish(server, never, hashlib.sha256(never).hexdigest())
        code, out, _ = home.vt("server", "upgrade", program=str(program), VANTORIA_ANPR_READY_TIMEOUT="12", **env)
        assert code == 1, out
        assert out.endswith("  New server failed health check. Killing it.\n"
                            "  Old server unchanged \u2014 no downtime.\n")
        assert program.read_bytes() == original and alive(old_pid)
        assert health(home.port)["server_id"] == "vantoria-anpr" and port_free(home.port + 1)

        # A new program that runs something as its own child and never serves: nothing of it stays.
        sleeper = release_archive('#!/bin/bash\nif [ "$1" = "--version" ]; then echo "Vantoria ANPR CLI v4.0.1"; '
                                  'exit 0; fi\nsleep 3600\n')
        publish(server, sleeper, hashlib.sha256(sleeper).hexdigest())
        code, out, _ = home.vt("server", "upgrade", program=str(program), VANTORIA_ANPR_READY_TIMEOUT="3", **env)
        assert code == 1 and out.endswith("  Old server unchanged \u2014 no downtime.\n"), out
        assert processes_of(home.path) == [old_pid]

        publish(server, good, hashlib.sha256(good).hexdigest())
        code, out, _ = home.vt("server", "upgrade", program=str(program), timeout=400, **env)
        assert code == 0, out
        assert "  Upgraded: 4.0.0 -> 4.0.1\n" in out and "  New server healthy! (version: 4.0.0)\n" in out
        # The old server is gone before the new one listens: no promise of zero downtime.
        assert "zero downtime" not in out
        new_pid = home.recorded_pid()
        assert new_pid != old_pid and not alive(old_pid)
        assert Path(f"/proc/{new_pid}/cmdline").read_bytes().split(b"\0")[0] == str(program).encode()
        assert program.read_bytes() == good_program_bytes(real)
        assert port_free(home.port + 1) and health(home.port)["server_id"] == "vantoria-anpr"
        code, out, _ = home.vt("server", "stop", program=str(program))
        assert code == 0 and not alive(new_pid)


def good_program_bytes(real):
    return new_program(real, "4.0.1").encode()
