"""config, mmc-backend, mmc-setup and mmc-uninstall run as a user runs them, against loopback stand-ins."""

import http.server
import json
import os
import stat
import subprocess
import threading
from pathlib import Path

import pytest
from conftest import free_port, running_server

BIN = os.environ["VT_ANPR_BIN"]
SOURCE = Path(os.environ["VT_SOURCE_DIR"])
FAKE_LLAMA = SOURCE / "tests" / "fixtures" / "fake_llama_server" / "llama-server"


def vt(tmp_path, *words, stdin=b"", env=None, timeout=60):
    full = {k: v for k, v in os.environ.items() if not k.startswith(("ANPR_", "VANTORIA_"))}
    full.update({"VANTORIA_ANPR_HOME": str(tmp_path / "home"), "HOME": str(tmp_path / "user"), "LC_ALL": "C"})
    full.update(env or {})
    r = subprocess.run([BIN, *words], input=stdin, env=full, capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode()


class StandIn:
    """A loopback HTTP server answering each path with a scripted (status, JSON body); keeps the requests."""

    def __init__(self, routes):
        self.routes = routes
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                outer.requests.append((self.command, self.path, dict(self.headers), self.rfile.read(length)))
                status, body = outer.routes.get(self.path, (404, {"detail": "Not Found"}))
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = _answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def stand_in():
    made = []

    def make(routes):
        made.append(StandIn(routes))
        return made[-1]

    yield make
    for s in made:
        s.close()


HEALTH = (200, {"server_id": "vantoria-anpr", "status": "ok"})
CLOSING = "\n✅ Ready to use:\n   CLI:    vt-anpr image.jpg\n"


def write_config(tmp_path, text):
    folder = tmp_path / "home" / "server"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "server_config.yaml").write_text(text)


def test_config_saves_the_login_owner_only(tmp_path):
    status, out = vt(tmp_path, "config", stdin=b"  \n  me@example.com \nABCDEF0123456789  \n")
    env_file = tmp_path / "home" / ".vantoria_env"
    assert status == 0
    assert out.count("❌ Empty username") == 1
    assert f"✅ Saved to {env_file}\n" in out
    assert out.endswith(CLOSING + "   Server: vt-anpr server start\n   Docs:   http://127.0.0.1:8000/docs\n"
                        "   Python: from vantoria_anpr import vt_anpr_detector_v17, vt_anpr_ocr_v17\n")
    assert env_file.read_text() == ('export VANTORIA_ANPR_USERNAME="me@example.com"\n'
                                    'export VANTORIA_ANPR_SIGNATURE="abcdef0123456789"\n')
    assert stat.S_IMODE(env_file.stat().st_mode) == 0o600

    # No signature: its line goes, other lines stay.
    env_file.write_text('# mine\nexport OTHER="1"\nexport VANTORIA_ANPR_SIGNATURE="old"\n')
    vt(tmp_path, "config", stdin=b"me\n\n")
    assert env_file.read_text() == '# mine\nexport OTHER="1"\nexport VANTORIA_ANPR_USERNAME="me"\n'


@pytest.mark.parametrize("answers, saved_name, saved_sig", [
    (b'a"b\nme\n$x\nab\n', "me", "ab"),
    (b"a`id`\na\\b\nme\n\n", "me", None),
])
def test_config_asks_again_for_shell_characters(tmp_path, answers, saved_name, saved_sig):
    status, out = vt(tmp_path, "config", stdin=answers)
    assert status == 0 and "❌ Not allowed" in out
    text = (tmp_path / "home" / ".vantoria_env").read_text()
    assert f'VANTORIA_ANPR_USERNAME="{saved_name}"' in text
    assert (saved_sig is None) == ("SIGNATURE" not in text)


def test_config_unwritable_home_and_end_of_input(tmp_path):
    (tmp_path / "home").write_text("a file, not a folder")
    status, out = vt(tmp_path, "config", stdin=b"me\nab\n")
    assert status == 0
    assert "✅ Saved" not in out
    assert f"⚠️  Could not save {tmp_path / 'home' / '.vantoria_env'}: " in out
    assert out.rstrip().endswith("vt_anpr_ocr_v17") and "(configured for this run only)\n" in out
    status, out = vt(tmp_path, "config", stdin=b"me\n")
    assert status == 1 and out.endswith("Error: EOF when reading a line\n")


@pytest.mark.parametrize("reload_answer, expected", [
    ((200, {"success": True, "user_id": "me", "mmc_available": True}),
     "✅ Server credentials reloaded (models reinitialized)\n   MMC: reinitialized\n"),
    ((200, {"success": True, "mmc_available": False, "models_reloaded": False}),
     "✅ Server credentials unchanged (fast-path, no model reload)\n\n"),
    ((200, {"success": False, "n": None}), "⚠️  Server reload returned: {'success': False, 'n': None}\n"),
    ((400, {"detail": "No valid credentials found. Run 'vt-anpr config' first."}),
     "⚠️  Server reload failed: HTTP Error 400: Bad Request\n   You can retry manually: curl -X POST "),
])
def test_config_hot_reload(tmp_path, stand_in, reload_answer, expected):
    server = stand_in({"/api/health": HEALTH, "/api/credentials/reload": reload_answer})
    write_config(tmp_path, f"server:\n  port: {server.port}\n")
    token_file = tmp_path / "home" / "server" / "api_token"
    token_file.write_text("t" * 43 + "\n")
    status, out = vt(tmp_path, "config", stdin=b"me\nab\n")
    base = f"http://127.0.0.1:{server.port}"
    assert status == 0
    assert f"\n🔄 ANPR server detected at {base} — reloading credentials...\n" in out
    assert expected in out
    post = [r for r in server.requests if r[0] == "POST"]
    assert len(post) == 1 and post[0][2]["X-VT-ANPR-Token"] == "t" * 43 and post[0][2]["Content-Length"] == "0"


def test_config_passes_over_what_is_not_our_server(tmp_path, stand_in):
    other = stand_in({"/api/health": (200, {"status": "ok"}), "/api/credentials/reload": (200, {"success": True})})
    write_config(tmp_path, f"server:\n  port: {other.port}\n")
    status, out = vt(tmp_path, "config", stdin=b"me\nab\n")
    assert status == 0 and "🔄" not in out
    assert all(r[0] == "GET" for r in other.requests)


def test_mmc_backend_writes_the_file_and_reports_the_live_switch(tmp_path, stand_in):
    refusing = stand_in({"/api/mmc/backend": (400, {"detail": "Credentials not configured"})})
    (tmp_path / "home" / "server").mkdir(parents=True)
    (tmp_path / "home" / "server" / "api_token").write_text("k" * 43)
    status, out = vt(tmp_path, "mmc-backend", "local", "--port", str(refusing.port), env={"ANPR_MMC_SECRET": "x"})
    assert status == 0
    assert "\n✅ MMC backend set to 'local' in server_config.yaml (was 'cloud').\n" in out
    assert out.endswith("   ⚠️  Live switch refused by the server (HTTP 400: Credentials not configured).\n")
    method, path, headers, body = refusing.requests[0]
    assert (method, path, json.loads(body)) == ("PUT", "/api/mmc/backend", {"backend": "local"})
    assert headers["X-VT-ANPR-Token"] == "k" * 43
    saved = (tmp_path / "home" / "server" / "server_config.yaml").read_text()
    assert "backend: local" in saved and "enabled: true" in saved
    assert ": x\n" not in saved and "'x'" not in saved

    closed = free_port()
    status, out = vt(tmp_path, "mmc-backend", "cloud", "--port", str(closed), "--host", "::1")
    assert out.endswith(f"   (No running server on [::1]:{closed} — change applies on next `vt-anpr server start`.)\n")
    status, out = vt(tmp_path, "mmc-backend")
    assert out == "\nCurrent MMC backend: cloud\nSwitch with: vt-anpr mmc-backend <cloud|local>\n"

    for reply, line in [({"success": True, "backend": "local", "available": True},
                         "   ↻ Live server switched to 'local' (no restart needed).\n"),
                        ({"success": False}, "   ⚠️  Live switch reported failure; check server logs.\n")]:
        server = stand_in({"/api/mmc/backend": (200, reply)})
        status, out = vt(tmp_path, "mmc-backend", "local", "--port", str(server.port))
        assert out.endswith(line)


def test_config_and_mmc_backend_reach_a_running_server(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    with running_server(home) as port:
        status, out = vt(tmp_path, "config", stdin=b"me@example.com\nABCDEF0123456789\n", env={"ANPR_PORT": str(port)})
        assert status == 0
        assert f"\n🔄 ANPR server detected at http://127.0.0.1:{port} — reloading credentials...\n" in out
        assert "\n✅ Server credentials unchanged (fast-path, no model reload)\n" in out

        status, out = vt(tmp_path, "mmc-backend", "local", "--port", str(port), env={"ANPR_MMC_SECRET": "x"})
        assert status == 0
        # The token was accepted and the server tried; no local engine program exists here, so it cannot start.
        assert out.endswith("   ⚠️  Live switch reported failure; check server logs.\n"), out
    saved = (home / "server" / "server_config.yaml").read_text()
    assert "backend: local" in saved and "enabled: true" in saved
    assert ": x\n" not in saved and "'x'" not in saved


def make_folder(root, files):
    for name, size in files.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"x" * size)


def test_mmc_uninstall(tmp_path):
    user = tmp_path / "user" / ".vantoria"
    status, out = vt(tmp_path, "mmc-uninstall")
    assert status == 0
    assert out.endswith(f"\nNothing to remove — targets do not exist:\n   • llama-server binary: {user / 'bin'}\n\n"
                        "(Use --all to also remove the downloaded model, or --models-only to remove just the model.)\n")

    make_folder(user / "bin", {"llama_server_path.txt": 512, "b1/llama-server": 1024})
    status, out = vt(tmp_path, "mmc-uninstall", "--all", stdin=b" No \n")
    assert out.endswith("   Total to free: 1.5 KB\n\nProceed? [y/N] Aborted. Nothing was removed.\n")
    assert (user / "bin").exists()

    status, out = vt(tmp_path, "mmc-uninstall", "--all", "-y")
    assert status == 0
    assert f"Will remove:\n   • llama-server binary: {user / 'bin'}  (1.5 KB)\n   Total to free: 1.5 KB\n\n" in out
    assert "   ✓ Removed llama-server binary (1.5 KB freed)\n   • VLM model: nothing to remove\n\n✅ Done.\n" in out
    assert "Model kept" not in out and not (user / "bin").exists()

    make_folder(user / "models" / "vlm", {"a.gguf": 0})
    status, out = vt(tmp_path, "mmc-uninstall", "--models-only", "--all", stdin=b"YES\n")
    assert "   ✓ Removed VLM model (0 B freed)\n" in out and "llama-server binary" not in out


def test_mmc_setup(tmp_path):
    vlm = tmp_path / "user" / ".vantoria" / "models" / "vlm"
    make_folder(vlm, {"Qwen3VL-2B-Instruct-Q4_K_M.gguf": 8})
    status, out = vt(tmp_path, "mmc-setup", "--no-download",
                     env={"VANTORIA_VLM_HUB_MIRROR_URL": "https://127.0.0.1:9/mirror"})
    assert status == 0
    assert "\n📦 huggingface_hub already installed.\n" in out
    assert out.endswith("\n✗ Model download failed: mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf not found and downloads "
                        "disabled\n   Retry later or set --hf-endpoint https://127.0.0.1:9/mirror\n")

    (vlm / "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf").write_bytes(b"GGUF....")
    status, out = vt(tmp_path, "mmc-setup", "--no-download", env={"VANTORIA_LLAMA_SERVER": str(FAKE_LLAMA)})
    assert status == 0
    assert f"   ✓ LLM    : {vlm / 'Qwen3VL-2B-Instruct-Q4_K_M.gguf'}\n   ✓ mmproj : " in out
    assert f"   ✓ llama-server ready (existing): {FAKE_LLAMA}\n     note: already available\n" in out
    assert out.endswith("\n✅ Local MMC ready. Switch backend with:\n   vt-anpr mmc-backend local\n\n"
                        "   To remove later: vt-anpr mmc-uninstall [--all]\n")

    status, out = vt(tmp_path, "mmc-setup", "--no-download", "--skip-llama", "--server-bin", "llama-server")
    assert "   ✗ not installed (skipped by --skip-llama)\n\n⚠️  Model is ready but llama-server is not" in out


def test_gpu_info_and_refused_gpu_setup(tmp_path):
    status, out = vt(tmp_path, "gpu-info")
    assert status == 0
    for line in ["✅ CPU (ONNX Runtime 1.30.0)\n", "❌ CUDA (Not available)\n", "⚠️  DirectML (Windows only)\n",
                 "❌ TensorRT (Not available)\n", "Backends ready: cpu\n", "\n💡 Tips:\n", "\nOpenCV: 4."]:
        assert line in out
    status, out = vt(tmp_path, "gpu-info", env={"VANTORIA_ANPR_ORT_LIBRARY": str(tmp_path / "missing.so")})
    assert status == 0
    assert "❌ CPU (ONNX Runtime not installed)\n❌ CUDA (Cannot check)\n" in out
    assert out.endswith("⚠️  No backends available - install onnxruntime\n\n💡 Tips:\n"
                        "• Install onnxruntime: vt-anpr gpu-setup cpu\n")
    status, out = vt(tmp_path, "gpu-setup", "directml")
    assert status == 1
    assert out == ("\nVantoria ANPR — GPU Setup (directml)\n" + "=" * 50 + "\n\n✗ onnxruntime-directml is Windows-only "
                   "(detected: Linux). Run: vt-anpr gpu-setup cpu or cuda.\n")
