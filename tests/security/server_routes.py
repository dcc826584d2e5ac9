"""The server's routes as the application lists them (the route table, hidden rows included, the
documentation pages and the mounted endpoints), so a route added there is attacked here without a
test change."""

import json
import os
import re
import subprocess
import tempfile
from pathlib import Path

# A value for each path parameter that reaches the handler once the guard lets a request pass.
PATH_VALUES = {"filename": "x.jpg", "fmt": "csv", "detection_id": "1", "watchlist_id": "1"}


def _concrete(path):
    return re.sub(r"\{(\w+)\}", lambda m: PATH_VALUES.get(m.group(1), "1"), path)


def all_routes():
    """[(method, concrete path)] in the order the application matches them, then the mounts."""
    with tempfile.TemporaryDirectory() as work:
        out = Path(work) / "routes.json"
        subprocess.run([os.environ["VT_ROUTE_LIST"], str(out)], check=True, timeout=120,
                       stdout=subprocess.DEVNULL)
        listed = json.loads(out.read_text())
    rows = [(r["method"], r["path"]) for r in listed["routes"]]
    assert rows, "the application lists no routes"
    for prefix in listed["mounts"]:
        rows += [(m, prefix) for m in ("GET", "POST", "DELETE")]
    return [(m, _concrete(p)) for m, p in rows]


def route_id(route):
    return f"{route[0]} {route[1]}"
