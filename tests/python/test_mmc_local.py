import gc
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import textwrap
import time
import weakref

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from https_server import HttpsServer  # noqa: E402

import vantoria_anpr  # noqa: E402
from vantoria_anpr import vt_anpr_mmc_local  # noqa: E402
from vantoria_anpr import vantoria_anpr_mmc_local as local  # noqa: E402

SOURCE = os.environ.get("VT_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
FAKE = os.path.join(SOURCE, "tests", "fixtures", "fake_llama_server", "llama-server")
PYTHON = os.environ.get("VT_TEST_PYTHON", "/usr/bin/python3")


def scripted(tmp_path, **config):
    config.setdefault("record_dir", str(tmp_path / "record"))
    path = tmp_path / "model.gguf"
    path.write_bytes(b"GGUF" + json.dumps(config).encode())
    return str(path)


def engine(tmp_path, **config):
    model = scripted(tmp_path, **config)
    return vt_anpr_mmc_local(model_path=model, mmproj_path=model, server_bin=FAKE, startup_timeout=20)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


def gone(pid, limit=3.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if not alive(pid):
            return True
        time.sleep(0.02)
    return not alive(pid)


def stand_in_stopped(pid_file, model, limit=5.0):
    """A child that lives writes its pid first thing, so this waits for it; one stopped before it
    could write it shows as no process running with the model file on its command line."""
    end = time.monotonic() + limit

    def running_with_model():
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    if model.encode() in f.read() and alive(int(name)):
                        return True
            except OSError:
                pass
        return False

    while True:
        if pid_file.exists() and pid_file.read_text():
            return gone(int(pid_file.read_text()), max(end - time.monotonic(), 0))
        if not running_with_model():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(0.02)


def test_engine_asks_per_plate_and_stops_its_child(tmp_path):
    answers = [{"content": 'Result: {"make": "Skoda", "make_conf": "0.876", "color": "dark\\nblue "}'},
               {"content": "no idea"}]
    with engine(tmp_path, answers=answers) as e:
        assert isinstance(e, vantoria_anpr.vt_anpr_mmc_local)
        pid = e._proc.pid
        assert os.getsid(pid) == pid
        assert e.server_url == f"http://127.0.0.1:{e.port}"
        argv = json.loads((tmp_path / "record" / "argv.json").read_text())
        model = str(tmp_path / "model.gguf")
        assert argv[1:] == ["-m", model, "--mmproj", model, "-ngl", "99", "-c", "4096",
                            "--host", "127.0.0.1", "--port", str(e.port), "--parallel", "1"]
        frame = np.zeros((600, 1000, 3), np.uint8)
        reply = e.enrich(frame, [{"ocr": "A1", "ltrb": [0.4, 0.4, 0.5, 0.5]}, {"ocr": "B2", "ltrb": None}])
        assert list(reply) == ["results", "mmc_model_sec", "mmc_request_sec", "mmc_backend"]
        assert reply["mmc_backend"] == "local"
        first, second = reply["results"]
        assert (first["mmc_make"], first["mmc_make_conf"], first["mmc_color"]) == ("Skoda", 0.88, "dark blue")
        assert second == {**{f"mmc_{f}": "unknown" for f in local._FIELDS}, **{f"mmc_{f}_conf": 0.0 for f in local._FIELDS},
                          "mmc_plate": ""}
        assert list(second)[:3] == ["mmc_make", "mmc_make_conf", "mmc_model"]
        requests = [json.loads(line) for line in (tmp_path / "record" / "requests.jsonl").read_text().splitlines()]
        assert len(requests) == 2
        body = json.loads(requests[0]["body"])
        assert list(body) == ["messages", "temperature", "max_tokens"]
    assert e._proc is None
    assert gone(pid)
    e.close()


def test_construction_arguments_and_attach_mode():
    e = vt_anpr_mmc_local(server_url="http://127.0.0.1:9//", mmc_expand=0.25, target_long=1280.9, max_new_tokens="64")
    assert (e.server_url, e._owns, e._expand10, e._target_long, e._max_tok, e._jpeg_q) == (
        "http://127.0.0.1:9", False, 2, 1280, 64, 90)
    assert not hasattr(e, "port")
    assert e._proc is None
    e.close()
    assert vt_anpr_mmc_local(server_url="", mmc_expand=0.75)._expand10 == 8
    with pytest.raises(ValueError):
        vt_anpr_mmc_local(server_url="", max_new_tokens="many")
    with pytest.raises(TypeError):
        vt_anpr_mmc_local(server_bin=5, model_path="m", mmproj_path="p")


@pytest.mark.parametrize("config,kwargs,kind,text", [
    ({"exit_code": 3}, {}, RuntimeError, "llama-server exited early (code 3)"),
    ({"start_delay": 300}, {"startup_timeout": 0}, TimeoutError, "llama-server not ready within 0.0s"),
    ({}, {"server_bin": "/no/such/llama-server"}, FileNotFoundError, "llama-server not found: /no/such/llama-server"),
])
def test_start_failures(tmp_path, config, kwargs, kind, text):
    model = scripted(tmp_path, **config)
    args = dict(model_path=model, mmproj_path=model, server_bin=FAKE, startup_timeout=20)
    args.update(kwargs)
    with pytest.raises(kind) as info:
        vt_anpr_mmc_local(**args)
    assert str(info.value) == text
    assert stand_in_stopped(tmp_path / "record" / "pid", model)


def test_a_script_that_never_closes_its_engine_leaves_no_child(tmp_path):
    model = scripted(tmp_path)
    script = textwrap.dedent(f"""
        import vantoria_anpr
        e = vantoria_anpr.vt_anpr_mmc_local(model_path={model!r}, mmproj_path={model!r}, server_bin={FAKE!r})
        print(e._proc.pid, flush=True)
    """)
    done = subprocess.run([PYTHON, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert gone(int(done.stdout.split()[0]))


def test_a_dropped_engine_is_collected_and_stops_its_child(tmp_path):
    e = engine(tmp_path)
    pid = e._proc.pid
    ref = weakref.ref(e)
    del e
    gc.collect()
    assert ref() is None
    assert gone(pid)


def test_leaving_a_block_by_an_error_stops_the_child(tmp_path):
    with pytest.raises(KeyError):
        with engine(tmp_path) as e:
            pid = e._proc.pid
            raise KeyError("boom")
    assert gone(pid)


def run_isolated(tmp_path, body, env):
    """Runs body in a fresh interpreter whose home folder is tmp_path/home (the module's folders
    are fixed when it loads); returns the JSON the body leaves in `out`."""
    full_env = dict(os.environ, HOME=str(tmp_path / "home"), **env)
    full_env.pop("HF_ENDPOINT", None)
    full_env.update(env)
    script = "import json, os\nfrom vantoria_anpr import vantoria_anpr_mmc_local as local\n" + textwrap.dedent(body) + \
        "\nprint(json.dumps(out))\n"
    done = subprocess.run([PYTHON, "-c", script], capture_output=True, text=True, timeout=120, env=full_env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def server():
    with HttpsServer() as s:
        yield s


def test_model_files_come_from_the_sources_in_order(server, tmp_path):
    name = "Qwen3VL-2B-Instruct-Q4_K_M.gguf"
    proj = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"
    server.route(f"/store/data/vlm/{name}", body=b"GGUF" + b"l" * 100)
    server.route(f"/mirror/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main/{proj}", body=b"GGUF" + b"p" * 50)
    env = {"VANTORIA_VLM_HUB_URL": server.base_url + "/hub", "VANTORIA_VLM_HUB_MIRROR_URL": server.base_url + "/mirror",
           "VANTORIA_VLM_STORE_URL": server.base_url + "/store", "VANTORIA_ANPR_CA_BUNDLE": server.ca_bundle_path}
    out = run_isolated(tmp_path, """
        before = dict(os.environ)
        answer = local.ensure_models("https://127.0.0.1:1/given")
        out = {"answer": answer, "env_same": before == dict(os.environ), "dir": local._MODEL_DIR,
               "size": local._dir_size(local._MODEL_DIR), "removed": local.remove_models()}
    """, env)
    model_dir = str(tmp_path / "home" / ".vantoria" / "models" / "vlm")
    assert out["answer"] == {"llm": f"{model_dir}/{name}", "mmproj": f"{model_dir}/{proj}", "dir": model_dir,
                             "llm_file": name, "mmproj_file": proj}
    assert list(out["answer"]) == ["llm", "mmproj", "dir", "llm_file", "mmproj_file"]
    assert out["env_same"]
    assert out["size"] == 104 + 54
    assert out["removed"] == {"removed": [model_dir], "freed_bytes": 158, "dir": model_dir}
    assert server.hits(f"/hub/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main/{name}") == 1
    assert server.hits(f"/mirror/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main/{name}") == 1


def test_program_install_is_verified_and_found(server, tmp_path):
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w:gz") as t:
        data = open(FAKE, "rb").read()
        info = tarfile.TarInfo("build/bin/llama-server")
        info.size, info.mode = len(data), 0o700
        t.addfile(info, io.BytesIO(data))
    body = archive.getvalue()
    tag, asset = "b77", "llama-b77-bin-ubuntu-x64.tar.gz"
    release = {"tag_name": tag, "assets": [{"name": asset, "digest": "sha256:" + hashlib.sha256(body).hexdigest()}]}
    server.route("/api/repos/ggml-org/llama.cpp/releases/latest", body=json.dumps(release).encode())
    server.route(f"/site/ggml-org/llama.cpp/releases/download/{tag}/{asset}", body=body)
    empty_path = tmp_path / "path"
    empty_path.mkdir()
    env = {"VANTORIA_LLAMA_API_URL": server.base_url + "/api", "VANTORIA_LLAMA_RELEASES_URL": server.base_url + "/site",
           "VANTORIA_ANPR_CA_BUNDLE": server.ca_bundle_path, "PATH": str(empty_path)}
    if os.uname().machine not in ("x86_64", "amd64"):
        pytest.skip("the stand-in serves the x64 asset")
    out = run_isolated(tmp_path, """
        first = local.download_server_bin("cpu")
        out = {"first": first, "found": local.find_server_bin(), "runs": local._server_bin_runs(first["path"]),
               "again": local.download_server_bin("cpu"), "marker": open(local._BIN_MARKER).read(),
               "removed": local.remove_server_bin(), "after": local.find_server_bin()}
    """, env)
    program = str(tmp_path / "home" / ".vantoria" / "bin" / f"llama-{tag}-cpu" / "build" / "bin" / "llama-server")
    assert out["first"] == {"path": program, "variant": "cpu", "tag": tag, "note": ""}
    assert out["found"] == out["marker"] == program
    assert out["runs"] is True
    assert out["again"] == {"path": program, "variant": "existing", "tag": None, "note": "already available"}
    assert out["removed"]["removed"] == [str(tmp_path / "home" / ".vantoria" / "bin")]
    assert out["removed"]["freed_bytes"] > len(data)
    assert out["after"] == "llama-server"


def test_the_pipeline_uses_the_engine_natively(tmp_path):
    class Det:
        def detector(self, img):
            return [{"bbox": [40.0, 50.0, 90.0, 70.0], "score": 0.9, "class": "license_plate"}]

    class Reader:
        def predict(self, img):
            return ("AB123", 97)

    frame = np.zeros((120, 200, 3), np.uint8)
    with engine(tmp_path, answers=[{"content": '{"make": "Skoda", "make_conf": 0.9, "plate": "AB123"}'}]) as e:
        out = vantoria_anpr.vantoria_anpr_from_cv2(Det(), Reader(), frame, e)
    plate = out["results"][0]
    assert (plate["ocr"], plate["mmc_make"], plate["mmc_make_conf"]) == ("AB123", "Skoda", 0.9)
    assert "mmc_model_sec" in out and "mmc_error" not in out
    sent = json.loads((tmp_path / "record" / "requests.jsonl").read_text().splitlines()[0])
    assert "AB123" not in sent["body"]


@pytest.mark.parametrize("frame, items, kind, text", [
    (np.zeros((10, 20), np.uint8), [{"ltrb": [0, 0, 1, 1]}], IndexError,
     "too many indices for array: array is 2-dimensional, but 3 were indexed"),
    (np.zeros((10, 20, 3), np.uint8), [5], AttributeError, "'int' object has no attribute 'get'"),
    (np.zeros((10, 20, 3), np.uint8), ["AB1"], AttributeError, "'str' object has no attribute 'get'"),
    (np.zeros((10, 20, 3), np.uint8), [{"ltrb": [0.1, 0.2, 0.3]}], IndexError, "list index out of range"),
    (np.zeros((10, 20, 3), np.uint8), [{"ltrb": [0.1, "a", 0.3, 0.4]}], TypeError, "ltrb values must be numbers"),
    (np.zeros((10, 20, 3), np.uint8), [{"ltrb": "ab"}], TypeError, "ltrb must be a list of four numbers"),
    (np.zeros((10, 20, 3), np.uint8), {"ltrb": [0, 0, 1, 1]}, TypeError, "the plate items must be a list"),
])
def test_enrich_refuses_with_the_kinds_python_gives(frame, items, kind, text):
    e = vt_anpr_mmc_local(server_url="http://127.0.0.1:9")  # never asked: the refusal comes first
    with pytest.raises(kind) as info:
        e.enrich(frame, items)
    assert str(info.value) == text


def test_paths_are_refused_before_use(tmp_path):
    model = scripted(tmp_path)
    program = tmp_path / "not-a-program"
    program.write_text("plain text")
    with pytest.raises(PermissionError) as info:
        vt_anpr_mmc_local(model_path=model, mmproj_path=model, server_bin=str(program))
    assert str(info.value) == "[Errno 13] Permission denied: %r" % str(program)
    for call in (lambda: vt_anpr_mmc_local(model_path=model + "\0x", mmproj_path=model, server_bin=FAKE),
                 lambda: vt_anpr_mmc_local(model_path=model, mmproj_path=model, server_bin=FAKE + "\0x"),
                 lambda: local._dir_size(str(tmp_path) + "\0x"),
                 lambda: local._rm_path(str(tmp_path) + "\0x")):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call()
    assert tmp_path.exists()
