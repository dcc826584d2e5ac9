"""SIGKILL at random moments: in the middle of a burst of recognitions and history writes, and
while the configuration and the API token are being saved. After each restart nothing answered
is lost, the database is intact and no temporary or half-written file is left.

VT_CRASH_SEED fixes the random moments (the seed of a failing run is in its output)."""

import json
import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import yaml

from server_fixtures import SOURCE, Server

SAMPLE = (SOURCE / "models" / "sample.jpg").read_bytes()
BOUNDARY = "vtcrash0a9b8c7d"
UPLOAD = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"sample.jpg\"\r\n"
          f"Content-Type: image/jpeg\r\n\r\n").encode() + SAMPLE + f"\r\n--{BOUNDARY}--\r\n".encode()
UPLOAD_HEADERS = {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}

# What writers leave while a save is under way: TempFile's "<name>.part<pid>", the private
# files' ".<name>.<pid>.<hex>.tmp", and SQLite's rollback journal.
TEMPORARY = re.compile(r"(\.part\d+|\.\d+\.[0-9a-f]{16}\.tmp|-journal)$")


@pytest.fixture
def rng():
    seed = int(os.environ.get("VT_CRASH_SEED", time.time_ns() % 1_000_000))
    print(f"VT_CRASH_SEED={seed}")
    return random.Random(seed)


def leftovers(home):
    return sorted(str(p.relative_to(home)) for p in Path(home).rglob("*") if TEMPORARY.search(p.name))


def whole_jpeg(path):
    data = path.read_bytes()
    return data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9"


class Ledger:
    """What the server answered before it was killed, and what is uncertain (no answer came)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.detections = {}  # id -> image file names
        self.watched = {}  # id -> whether it read the watched plate, so an alert must exist
        self.plate = None
        self.deleted = set()
        self.watchlist = set()
        self.uncertain = set()  # detection ids whose delete got no answer


def burst(server, ledger, rng, stop):
    """Recognitions on three connections, history deletes and watchlist writes on a fourth."""

    def recognise():
        while not stop.is_set():
            try:
                status, _, body = server.request("POST", "/api/anpr", UPLOAD, UPLOAD_HEADERS, timeout=30)
            except OSError:
                return
            if status != 200:
                continue
            reply = json.loads(body)
            i = reply.get("detection_id")
            if reply.get("success") and i is not None:
                names = [f"{i}_full.jpg", f"{i}_thumb.jpg", *(f"{i}_crop_{n}.jpg" for n in range(len(reply["results"])))]
                with ledger.lock:
                    ledger.detections[i] = names
                    ledger.watched[i] = any(r["plate_text"] == ledger.plate for r in reply["results"])

    def write_history():
        local = random.Random(rng.random())
        while not stop.is_set():
            with ledger.lock:
                victims = sorted(set(ledger.detections) - ledger.deleted - ledger.uncertain)
            try:
                if victims and local.random() < 0.25:
                    victim = local.choice(victims)
                    with ledger.lock:
                        ledger.uncertain.add(victim)
                    status, _, _ = server.request("DELETE", f"/api/history/{victim}", timeout=30)
                    if status == 200:
                        with ledger.lock:
                            ledger.uncertain.discard(victim)
                            ledger.deleted.add(victim)
                else:
                    status, data = server.json("POST", "/api/watchlist", {"plate": f"CR{local.randrange(1000)}"})
                    if status == 200:
                        with ledger.lock:
                            ledger.watchlist.add(data["id"])
            except OSError:
                return

    threads = [threading.Thread(target=recognise) for _ in range(3)] + [threading.Thread(target=write_history)]
    for t in threads:
        t.start()
    return threads


def check_home(server, ledger):
    assert leftovers(server.home) == []
    with sqlite3.connect(f"file:{server.db_path}?mode=ro", uri=True) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        stored = {row[0]: row[1:] for row in conn.execute("SELECT id, image_path, thumbnail_path FROM detections")}
        alerts = {row[0] for row in conn.execute("SELECT detection_id FROM alerts")}
        watchlist = {row[0] for row in conn.execute("SELECT id FROM watchlist")}
    with ledger.lock:
        kept = {i: names for i, names in ledger.detections.items() if i not in ledger.deleted | ledger.uncertain}
        assert sorted(set(kept) - set(stored)) == [], "answered recognitions missing from the history"
        assert sorted(ledger.deleted & set(stored)) == [], "answered deletes undone"
        assert sorted(i for i in kept if ledger.watched[i] and i not in alerts) == [], "alerts lost"
        assert sorted(ledger.watchlist - watchlist) == [], "watchlist entries lost"
    for i, names in kept.items():
        assert stored[i][0] and stored[i][1], f"detection {i} lost its image names"
        for name in names:
            assert whole_jpeg(server.images / name), name
    for jpeg in server.images.glob("*.jpg"):
        assert whole_jpeg(jpeg), jpeg.name


def test_kill_during_recognitions_and_history_writes_loses_nothing(tmp_path, rng):
    home = tmp_path / "home"
    ledger = Ledger()
    rounds, deadline = 0, time.monotonic() + 45
    # The watchlist holds the sample's plate from the start, so recognitions also write alerts.
    server = Server(home).wait_ready()
    try:
        first = json.loads(server.request("POST", "/api/anpr", UPLOAD, UPLOAD_HEADERS)[2])
        assert first["success"] and first["results"], first
        ledger.plate = first["results"][0]["plate_text"]
        assert server.json("POST", "/api/watchlist", {"plate": ledger.plate})[0] == 200
    finally:
        server.stop()

    while rounds < 25 and (rounds < 5 or time.monotonic() < deadline):
        server = Server(home).wait_ready()
        stop = threading.Event()
        try:
            check_home(server, ledger)
            before = len(ledger.detections)
            threads = burst(server, ledger, rng, stop)
            # The kill falls at a random moment once the burst is under way (one answer back).
            wait_until = time.monotonic() + 30
            while len(ledger.detections) == before and time.monotonic() < wait_until:
                time.sleep(0.02)
            time.sleep(rng.uniform(0.0, 1.5))
        finally:
            server.proc.send_signal(signal.SIGKILL)
            server.proc.wait()
            stop.set()
        for t in threads:
            t.join(timeout=40)
        rounds += 1

    server = Server(home).wait_ready()
    try:
        check_home(server, ledger)
    finally:
        server.stop()
    answered = len(ledger.detections)
    print(f"{rounds} rounds, {answered} recognitions answered, {len(ledger.deleted)} deletes answered")
    assert answered >= rounds  # every burst reached the server


# A child that saves in a loop until it is killed: each save's file is internally consistent, so
# any mix of two saves shows.
WRITERS = {
    "configuration": """
import itertools
from vantoria_anpr import vantoria_anpr_server_config as vantoria_anpr
for i in itertools.count():
    n = i % 40
    vantoria_anpr.update_config({"server": {"cors_origins": [f"https://o{n}-{k}.example" for k in range(n)]},
                                 "models": {"detector_model": f"model-{n}"}})
    print(i, flush=True)
""",
    "token": """
import itertools
from vantoria_anpr import vantoria_anpr_server_config as vantoria_anpr
for i in itertools.count():
    vantoria_anpr.ensure_api_token(rotate=True)
    print(i, flush=True)
""",
}


KILLS = 5


def consistent_configuration(path):
    tree = yaml.safe_load(path.read_text())
    origins = tree["server"]["cors_origins"]
    n = int(tree["models"]["detector_model"].removeprefix("model-"))
    return origins == [f"https://o{n}-{k}.example" for k in range(n)] and tree["server"]["port"] == 8000


def consistent_token(path):
    text = path.read_text()
    return re.fullmatch(r"[A-Za-z0-9_-]{43}\n", text) is not None and (path.stat().st_mode & 0o777) == 0o600


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_kill_during_a_save_leaves_the_old_or_the_new_file(tmp_path, rng, writer):
    home = tmp_path / "home"
    target = home / "server" / ("server_config.yaml" if writer == "configuration" else "api_token")
    consistent = consistent_configuration if writer == "configuration" else consistent_token
    env = {**os.environ, "VANTORIA_ANPR_HOME": str(home)}
    saves = 0
    for _ in range(KILLS):
        child = subprocess.Popen([sys.executable, "-c", WRITERS[writer]], env=env, stdout=subprocess.PIPE, text=True)
        try:
            first = child.stdout.readline()  # at least one save done: the file exists from here on
            assert first, "the writer failed before its first save"
            time.sleep(rng.uniform(0.0, 0.2))
        finally:
            child.send_signal(signal.SIGKILL)
            out, _ = child.communicate()
        saves += 1 + out.count("\n")
        assert consistent(target), target.read_text()

    # A killed writer's temporary files stay until the server starts; it removes them.
    server = Server(home)
    try:
        assert leftovers(home) == []
        assert consistent(target)
    finally:
        server.stop()
    print(f"{writer}: {KILLS} kills over {saves} saves")
