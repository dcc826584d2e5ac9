"""The database in trouble: another process holds its write lock, or the data home can only be
read. Writes fail after the busy time-out with the store's reason (503, never a bare 500 or a
hang), health says "degraded" meanwhile, reads go on, and everything works again afterwards.

The read-only case mounts inside a private mount namespace (`unshare -m`, root only); this file
is also the script run inside it."""

import fcntl
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from server_fixtures import SOURCE, Server  # noqa: E402

SAMPLE = (SOURCE / "models" / "sample.jpg").read_bytes()


def recognise(server):
    status, _, body = server.request("POST", "/api/anpr/binary", SAMPLE, {"Content-Type": "image/jpeg"}, timeout=60)
    return status, json.loads(body)


def status_of_health(server):
    return server.json("GET", "/api/health")[1]["status"]


def test_foreign_write_lock_times_out_with_the_reason_and_health_tells(tmp_path):
    server = Server(tmp_path / "home").wait_ready()
    try:
        assert recognise(server)[1]["success"]
        # A stopped program holding the former writer-lock file no longer stalls any write.
        lock_file = os.open(f"{server.db_path}.writer-lock", os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(lock_file, fcntl.LOCK_EX)
        started = time.monotonic()
        assert server.json("POST", "/api/watchlist", {"plate": "LOCK1"})[0] == 200
        assert time.monotonic() - started < 4

        holder = sqlite3.connect(server.db_path, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        try:
            started = time.monotonic()
            assert server.json("POST", "/api/watchlist", {"plate": "LOCK2"}) == (503, {"detail": "database is locked"})
            assert 4 < time.monotonic() - started < 20
            status, reply = recognise(server)
            assert (status, reply["success"], reply["error"]) == (200, False, "database is locked")
            assert status_of_health(server) == "degraded"
            assert server.request("GET", "/api/history?limit=5")[0] == 200  # readers never wait
        finally:
            holder.execute("ROLLBACK")
            holder.close()
            os.close(lock_file)
        assert status_of_health(server) == "ok"
        assert server.json("POST", "/api/watchlist", {"plate": "LOCK3"})[0] == 200
        assert [e["plate"] for e in server.json("GET", "/api/watchlist")[1]] == ["LOCK3", "LOCK1"]
    finally:
        server.stop()


def outcome_on_read_only_home(base):
    """Inside the namespace: a home with one recognition, served again from a read-only mount."""
    home = base / "home"
    server = Server(home).wait_ready()
    try:
        first = recognise(server)[1]
        server.json("POST", "/api/watchlist", {"plate": "RO1"})
    finally:
        server.stop()
    subprocess.run(["mount", "--bind", str(home), str(home)], check=True)
    subprocess.run(["mount", "-o", "remount,ro,bind", str(home)], check=True)
    server = Server(home).wait_ready()
    try:
        history = server.json("GET", "/api/history")
        watchlist = server.json("GET", "/api/watchlist")
        add = server.json("POST", "/api/watchlist", {"plate": "RO2"})
        delete = server.json("DELETE", f"/api/history/{first['detection_id']}")
        recognition = recognise(server)
        return {
            "history": [history[0], [r["id"] for r in history[1]]],
            "first": first["detection_id"],
            "watchlist": [watchlist[0], [e["plate"] for e in watchlist[1]]],
            "add": add,
            "delete": delete,
            "recognition": [recognition[0], recognition[1]["success"], recognition[1].get("error", "")],
            "image": server.request("GET", f"/api/images/{first['detection_id']}_full.jpg")[0],
            "alive": server.proc.poll() is None,
        }
    finally:
        server.stop()
        subprocess.run(["umount", "-l", str(home)])


def test_read_only_data_home_serves_reads_and_refuses_writes_with_the_reason(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting needs root")
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
        pytest.skip("no private mount namespace here")
    run = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, __file__, str(tmp_path)],
                         capture_output=True, text=True, timeout=300, env=os.environ)
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout.strip().splitlines()[-1])
    assert seen["history"] == [200, [seen["first"]]]
    assert seen["watchlist"] == [200, ["RO1"]]
    assert seen["image"] == 200
    for status, reply in (seen["add"], seen["delete"]):
        assert status == 503 and "readonly" in reply["detail"], reply
    assert seen["recognition"][:2] == [200, False] and "Read-only file system" in seen["recognition"][2]
    assert seen["alive"]


if __name__ == "__main__":
    print(json.dumps(outcome_on_read_only_home(Path(sys.argv[1]))))
