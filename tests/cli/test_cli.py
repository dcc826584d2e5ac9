"""The built vt-anpr run as a user runs it, with the shipped models in an empty data home."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
from PIL import Image

BIN = os.environ["VT_ANPR_BIN"]
SOURCE = Path(os.environ["VT_SOURCE_DIR"])
SAMPLE = SOURCE / "models" / "sample.jpg"


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    return tmp_path_factory.mktemp("data-home")


def vt(home, *words, cwd=None, timeout=120):
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    env["VANTORIA_ANPR_HOME"] = str(home)
    env["LC_ALL"] = "C"  # output stays UTF-8 whatever the locale
    return subprocess.run([BIN, *words], cwd=cwd or SOURCE, env=env, capture_output=True, timeout=timeout)


@pytest.mark.parametrize(
    "words, status, stderr_has",
    [
        ([], 0, None),
        (["--help"], 0, None),
        (["--bogus"], 2, "unrecognized arguments: --bogus"),
        (["read"], 2, "the following arguments are required: input"),
        (["gpu-setup", "metal"], 2, "invalid choice: 'metal'"),
        (["test-api", "x.jpg"], 2, "invalid choice: 'test-api'"),
        (["read", "x.jpg", "--o", "y"], 2, "ambiguous option: --o could match"),
        (["server", "--port", "1", "health"], 2, "invalid choice: '1'"),
    ],
)
def test_exit_statuses_and_streams(home, words, status, stderr_has):
    r = vt(home, *words)
    assert r.returncode == status
    if status == 2:
        assert r.stdout == b""
        assert stderr_has in r.stderr.decode()
        assert r.stderr.decode().startswith("usage: vantoria-anpr")
    else:
        out = r.stdout.decode()
        assert out.startswith("usage: vantoria-anpr [-h] [--version]\n")
        assert "{config,gpu-info,gpu-setup,model-info,version,mmc-setup,mmc-backend,mmc-uninstall,read,server}" in out
        assert "Vantoria ANPR CLI - License Plate Detection and Recognition\n" in out
        assert len(re.findall(r"^    [a-z-]+ +\S", out, re.M)) == 9
        assert "\n    read " not in out


def test_version_prefix(home):
    r = vt(home, "--vers")
    assert r.returncode == 0
    assert re.fullmatch(rb"Vantoria ANPR CLI v\d+\.\d+\.\d+\n", r.stdout)


def test_server_help_texts(home):
    bare = vt(home, "server").stdout.decode()
    assert bare.startswith("Usage: vt-anpr server <command>\n\nServer lifecycle:\n")
    assert bare.endswith("\nRun 'vt-anpr server <command> -h' for command options.\n")
    helped = vt(home, "server", "--help").stdout.decode()
    assert helped.endswith(bare.split("\n", 2)[2])
    words = re.findall(r"^    ([a-z]+) +\S", helped.split("Server commands:")[1], re.M)
    assert words == ["start", "stop", "restart", "status", "token", "list", "upgrade", "logs", "detect", "health",
                     "mmc", "region"]
    assert not re.search(r"[{, ]run[}, ]", helped)


PLATE_LINE = re.compile(r"sample\.jpg: 1 plates: VT482KX \(0\.\d\d\)")


@pytest.mark.parametrize("words, conf", [(["models/sample.jpg"], "0.5"),
                                          (["read", "models/sample.jpg", "--conf", "0.3"], "0.3")])
def test_sample_reads_as_a_new_user_would(home, words, conf):
    r = vt(home, *words)
    lines = r.stdout.decode().split("\n")
    assert r.returncode == 0, r.stdout
    assert lines[0] == f"Processing 1 images | 640p_fp32/fp32 | Conf: {conf}"
    assert PLATE_LINE.fullmatch(lines[1]), lines
    assert lines[2:] == ["", "Total: 1 plates from 1 images", ""]


def test_output_image_and_json_file(home, tmp_path):
    r = vt(home, "read", str(SAMPLE), "--output", "out.png", "--json", "out.json", cwd=tmp_path)
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert "\n  \u2192 Saved: out.png\n" in out
    assert f"\nResults saved to: {tmp_path / 'out.json'}\n" in out
    with Image.open(tmp_path / "out.png") as marked, Image.open(SAMPLE) as source:
        assert marked.format == "PNG" and marked.size == source.size
        pixels = marked.convert("RGB")
        green = sum(1 for p in pixels.getdata() if p == (0, 255, 0))
    assert green > 200
    text = (tmp_path / "out.json").read_text()
    assert json.dumps(json.load(open(tmp_path / "out.json")), indent=2) == text
    (record,) = json.loads(text)
    assert list(record) == ["ocr_text", "ocr_conf", "bbox", "bbox_conf", "filename"]
    assert record["ocr_text"] == "VT482KX" and 0 < record["ocr_conf"] <= 1 and 0 < record["bbox_conf"] <= 1
    assert record["filename"] == str(SAMPLE)


def test_same_names_from_two_folders_keep_both_outputs(home, tmp_path):
    for d in ("a", "b"):
        (tmp_path / d).mkdir()
        shutil.copy(SAMPLE, tmp_path / d / "sample.jpg")
    (tmp_path / "out").mkdir()
    r = vt(home, "a/sample.jpg", "b/sample.jpg", "--output", "out", cwd=tmp_path)
    assert r.returncode == 0, r.stdout
    assert sorted(os.listdir(tmp_path / "out")) == ["detected_sample.jpg", "detected_sample_2.jpg"]
    assert "Saved: detected_sample_2.jpg\n" in r.stdout.decode()


def test_missing_input_and_bad_region(home):
    missing = vt(home, "read", "missing.jpg")
    assert (missing.returncode, missing.stdout) == (1, b"Skip: missing.jpg\nNo valid files\n")
    bad = vt(home, "models/sample.jpg", "--region", "xx")
    assert bad.returncode == 0
    assert bad.stdout.decode().split("\n")[1:] == [
        "sample.jpg: Error: Unsupported region 'xx'. Use a 2-letter country code (de, kr, us...), country name "
        "(germany, korea...), or region (eu, na, kr, cn, jp, univ).",
        "",
        "Total: 0 plates from 1 images",
        "",
    ]


def test_ctrl_c_cancels_a_read(home, tmp_path):
    for i in range(40):
        shutil.copy(SAMPLE, tmp_path / f"car{i:02}.jpg")
    env = dict(os.environ, VANTORIA_ANPR_HOME=str(home))
    proc = subprocess.Popen([BIN, "read", str(tmp_path)], stdout=subprocess.PIPE, env=env)
    first = proc.stdout.readline()
    assert first.startswith(b"Processing 40 images")
    time.sleep(0.3)
    proc.send_signal(signal.SIGINT)
    rest, _ = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert rest.endswith(b"\nOperation cancelled.\n")
    assert b"Total:" not in rest


HELP_WORDS = [[], ["-h"], ["server"], ["nothing-here"], ["gpu-setup", "metal"], ["read"],
              ["server", "--port", "1", "health"], ["server", "bogus"], ["runtime-probe"]]
HELP_WORDS += [[c, "-h"] for c in ("config", "gpu-info", "gpu-setup", "model-info", "version", "mmc-setup",
                                   "mmc-backend", "mmc-uninstall", "read", "server", "runtime-probe")]
HELP_WORDS += [["server", c, "-h"] for c in ("start", "stop", "restart", "status", "token", "list", "upgrade",
                                             "logs", "detect", "health", "mmc", "region", "run")]


def test_help_and_usage_texts_match_the_golden_file(home):
    got = ""
    for words in HELP_WORDS:
        r = vt(home, *words)
        got += f"=== {' '.join(words)}\n{r.stdout.decode()}--- stderr\n{r.stderr.decode()}--- status {r.returncode}\n"
    expected = (SOURCE / "tests" / "cli" / "help_texts.golden").read_text()
    assert got == expected
