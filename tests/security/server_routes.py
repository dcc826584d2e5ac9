"""The server's routes as its own sources declare them (the route table, the documentation pages
and the mounted endpoints), so a route added there is attacked here without a test change."""

import re

from server_fixtures import SOURCE

SERVER = SOURCE / "src" / "server"

# A value for each path parameter that reaches the handler once the guard lets a request pass.
PATH_VALUES = {"filename": "x.jpg", "fmt": "csv", "detection_id": "1", "watchlist_id": "1"}


def _concrete(path):
    return re.sub(r"\{(\w+)\}", lambda m: PATH_VALUES.get(m.group(1), "1"), path)


def all_routes():
    """[(method, concrete path)] in the order the sources declare them."""
    table = (SERVER / "routes.cpp").read_text()
    rows = re.findall(r'\{"(GET|POST|PUT|DELETE|PATCH)",\s*"(/[^"]*)"', table)
    docs = (SERVER / "docs_pages.cpp").read_text()
    rows += [("GET", p) for p in re.findall(r'\.path = "(/[^"]*)"', docs)]
    rows += [("GET", p) for p in re.findall(r'page\("(/[^"]*)"', docs)]
    for prefix in re.findall(r'mount\("(/[^"]*)"', (SERVER / "mcp_mount.cpp").read_text()):
        rows += [(m, prefix) for m in ("GET", "POST", "DELETE")]
    assert len(rows) > 40, "the route table's form changed: update this reader"
    return [(m, _concrete(p)) for m, p in rows]


def route_id(route):
    return f"{route[0]} {route[1]}"
