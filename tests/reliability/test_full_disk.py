"""The data home on a small tmpfs, filled up while the server runs: recognitions and history
writes answer or fail with a clear error, the database stays intact, nothing half-written is
left, and the server works again, without a restart, once space returns.

The mount lives in a private mount namespace (`unshare -m`), so nothing outlives the test; this
file is also the script run inside it."""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

# Also run as a script in a namespace, where no conftest puts the shared fixtures on the path.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from server_fixtures import SOURCE, Server  # noqa: E402

SAMPLE = (SOURCE / "models" / "sample.jpg").read_bytes()
BOUNDARY = "vtfull5e4d3c2b"
UPLOAD = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"sample.jpg\"\r\n"
          f"Content-Type: image/jpeg\r\n\r\n").encode() + SAMPLE + f"\r\n--{BOUNDARY}--\r\n".encode()
UPLOAD_HEADERS = {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}
TMPFS_SIZE = 24 << 20

# Free space left on the data home's file system: none; room for a database page but no image;
# room for some of one recognition's files; room for about one recognition.
ROOM = {"no room": 0, "a few pages": 16 << 10, "part of the images": 96 << 10, "about one recognition": 300 << 10}

# Texts that only a crash or an unhandled failure prints.
CRASH_TEXTS = ("Traceback", "terminate called", "what():", "Internal Server Error", "Segmentation")


def fill(home, room):
    """Fills the file system with one file, then gives back `room` bytes."""
    filler = home / "filler"
    chunk = b"\0" * (1 << 20)
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(chunk)
                f.flush()
        except OSError:
            pass
    size = filler.stat().st_size
    os.truncate(filler, max(0, size - room))
    return filler


def recognise(server):
    status, _, body = server.request("POST", "/api/anpr", UPLOAD, UPLOAD_HEADERS, timeout=60)
    return status, body.decode("utf-8", "replace")


def whole_jpeg(path):
    data = path.read_bytes()
    return data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9"


def outcome_on_full_disk(base, room):
    """One case, inside the namespace; returns what it saw, for the test to judge."""
    home = base / "home"
    home.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_SIZE},mode=0700", "tmpfs", str(home)], check=True)
    server = Server(home).wait_ready()
    try:
        assert json.loads(recognise(server)[1])["success"]  # images folder and database in place
        filler = fill(home, room)
        answers = [recognise(server) for _ in range(4)]
        answers.append(server.request("POST", "/api/watchlist", json.dumps({"plate": "FULL1"}),
                                      {"Content-Type": "application/json"}))
        answers[-1] = (answers[-1][0], answers[-1][2].decode("utf-8", "replace"))
        status, _, body = server.request("GET", "/api/history?limit=5")
        answers.append((status, body.decode("utf-8", "replace")))
        alive_when_full = server.proc.poll() is None
        filler.unlink()
        after = json.loads(recognise(server)[1])
        stored_after = after.get("detection_id")
        i = stored_after
        images_after = [f"{i}_full.jpg", f"{i}_thumb.jpg", *(f"{i}_crop_{n}.jpg" for n in range(len(after["results"])))]
        with sqlite3.connect(f"file:{server.db_path}?mode=ro", uri=True) as conn:
            integrity = conn.execute("PRAGMA integrity_check").fetchone()[0]
            ids = {row[0] for row in conn.execute("SELECT id FROM detections")}
        answered_ids = [json.loads(b).get("detection_id") for s, b in answers[:4] if s == 200]
        return {
            "answers": answers,
            "alive_when_full": alive_when_full,
            "alive_after": server.proc.poll() is None,
            "recovered": after.get("success") is True and stored_after in ids
            and all((server.images / n).is_file() and whole_jpeg(server.images / n) for n in images_after),
            "integrity": integrity,
            "answered_missing": [i for i in answered_ids if i is not None and i not in ids],
            "leftovers": sorted(p.name for p in home.rglob("*") if ".part" in p.name or p.name.endswith(".tmp")),
            "broken_images": sorted(p.name for p in server.images.glob("*.jpg") if not whole_jpeg(p)),
            "log": server.output()[-4000:] + server.errlog.read_text(errors="replace")[-4000:],
        }
    finally:
        server.stop()
        subprocess.run(["umount", "-l", str(home)])


@pytest.mark.parametrize("room", list(ROOM.values()), ids=list(ROOM))
def test_full_data_home_fails_clearly_and_recovers_without_restart(tmp_path, room):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
        pytest.skip("no private mount namespace here")
    run = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, __file__, str(tmp_path),
                          str(room)], capture_output=True, text=True, timeout=300, env=os.environ)
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout.strip().splitlines()[-1])
    for status, body in seen["answers"]:
        # A full disk is told in words: recognitions 200 with success false and the reason,
        # other routes 507 with the reason as detail; never a 500 or a crash text.
        assert status in (200, 507), (status, body)
        assert not any(t in body for t in CRASH_TEXTS), body
        if status == 507 or '"success": false' in body:
            assert "No space left on device" in body or "disk is full" in body, body
    assert seen["alive_when_full"] and seen["alive_after"], seen["log"]
    assert not any(t in seen["log"] for t in CRASH_TEXTS[1:]), seen["log"]
    assert seen["integrity"] == "ok"
    assert seen["answered_missing"] == []
    assert seen["leftovers"] == [] and seen["broken_images"] == []
    assert seen["recovered"], seen["log"]


if __name__ == "__main__":
    print(json.dumps(outcome_on_full_disk(Path(sys.argv[1]), int(sys.argv[2]))))
