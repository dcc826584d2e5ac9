"""Injection: outside text that tries to become SQL, a LIKE pattern, a header, a log line, a file
name, a spreadsheet formula or a YAML construct. Every row keeps the database, the log, the
headers and the configuration file exactly what they were meant to be."""

import csv
import io
import json
import math
import re
import sqlite3
import urllib.parse

import pytest
import yaml

from server_fixtures import SOURCE, Server, insert_detection, request

SAMPLE = (SOURCE / "models" / "sample.jpg").read_bytes()


def integrity(db_path):
    with sqlite3.connect(db_path) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        return {t: conn.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]
                for t in ("detections", "watchlist", "alerts")}


def quoted(text):
    return urllib.parse.quote(text, safe="")


# ---- SQL text and LIKE patterns --------------------------------------------------------------

STORED = ["AB12CD", "A%B", "A_B", "AXB", "A\\B", "O'NEIL", 'Q"T', "ROBERT'); DROP TABLE detections;--"]

# (attack, query, plates it finds). "%" and "_" keep their LIKE meaning (any run, any one
# character): deliberate and documented, and as a bound parameter they can widen a match and
# nothing more. A backslash has no escape role and matches itself.
SEARCHES = [
    ("quote that closes the string", "'", ["O'NEIL", "ROBERT'); DROP TABLE detections;--"]),
    ("tautology", "' OR '1'='1", []),
    ("stacked DROP TABLE", "x'; DROP TABLE detections; --", []),
    ("UNION SELECT", "' UNION SELECT name, sql FROM sqlite_master --", []),
    ("comment opener", "AB12CD'--", []),
    ("double quote", '"', ['Q"T']),
    ("stored SQL matches as text", "DROP TABLE", ["ROBERT'); DROP TABLE detections;--"]),
    ("backslash matches itself", "A\\B", ["A\\B"]),
    ("backslash before a wildcard", "A\\%", ["A\\B"]),
    ("percent is any run (documented)", "A%B", ["AB12CD", "A%B", "A_B", "AXB", "A\\B",
                                                 "ROBERT'); DROP TABLE detections;--"]),
    ("underscore is any one character (documented)", "A_B", ["A%B", "A_B", "AXB", "A\\B"]),
    ("lone percent matches all (documented)", "%", STORED),
    ("NUL byte", "A\x00B", []),
]


@pytest.fixture
def stored(server, db):
    ids = {insert_detection(db, [p], timestamp=f"2026-01-01T00:00:{i:02}"): p for i, p in enumerate(STORED)}
    return ids


@pytest.mark.parametrize("case,query,found", SEARCHES, ids=[s[0] for s in SEARCHES])
def test_history_search_text(server, stored, case, query, found):
    before = integrity(server.db_path)
    status, rows = server.json("GET", "/api/history/search?limit=1000&q=" + quoted(query))
    assert status == 200
    assert sorted(stored[r["id"]] for r in rows) == sorted(found)
    assert integrity(server.db_path) == before


ATTRIBUTE_SEARCHES = [
    ("quote in a make", "mmc_make", "'", ["make'quote"]),
    ("tautology in a model", "mmc_model", "' OR 1=1 --", []),
    ("JSON breaking text", "mmc_color", '", "mmc_color": "red', []),
    ("key name as a value", "mmc_type", "mmc_type", []),
    ("backslash literal", "mmc_nation", "\\", ["back\\slash"]),
    ("percent (documented wildcard)", "mmc_side", "%", ["front"]),
]


@pytest.mark.parametrize("case,field,value,found", ATTRIBUTE_SEARCHES, ids=[a[0] for a in ATTRIBUTE_SEARCHES])
def test_history_attribute_filters(server, db, case, field, value, found):
    attributes = {"mmc_make": "make'quote", "mmc_model": "V70", "mmc_color": "red", "mmc_type": "sedan",
                  "mmc_plate_nation": "back\\slash", "mmc_vehicle_side": "front"}
    stored = {insert_detection(db, ["AB1"], mmc_data={"per_plate": [attributes]}): attributes[
        {"mmc_nation": "mmc_plate_nation", "mmc_side": "mmc_vehicle_side"}.get(field, field)]}
    insert_detection(db, ["AB2"], mmc_data={"per_plate": [{"mmc_color": "blue"}]})
    before = integrity(server.db_path)
    status, rows = server.json("GET", f"/api/history/search?{field}={quoted(value)}")
    assert status == 200
    assert [stored[r["id"]] for r in rows if r["id"] in stored] == found
    assert all(r["id"] in stored for r in rows)
    assert integrity(server.db_path) == before


WATCHLIST = [
    ("SQL in the plate", "'); DROP TABLE watchlist; --", "x"),
    ("SQL in the label", "AB12CD", "x'); DELETE FROM detections; --"),
    ("LIKE wildcards", "%_%", "\\%"),
    ("quotes and backslashes", "O'NEIL\\", '"label"'),
    ("NUL inside", "AB\x00CD", "l\x00abel"),
]


@pytest.mark.parametrize("case,plate,label", WATCHLIST, ids=[w[0] for w in WATCHLIST])
def test_watchlist_fields_are_stored_and_matched_as_text(server, db, case, plate, label):
    detection = insert_detection(db, ["AB12CD"])
    before = integrity(server.db_path)
    status, added = server.json("POST", "/api/watchlist", {"plate": plate, "label": label})
    assert status == 200
    assert server.json("GET", "/api/watchlist")[1][0]["label"] == label
    assert integrity(server.db_path) == {**before, "watchlist": before["watchlist"] + 1}
    # Matching is on the normalised texts, never a pattern: only the literal plate labels a row.
    rows = server.json("GET", "/api/history/export/json")[1]
    assert [r["watchlist_label"] for r in rows if r["detection_id"] == detection] == \
        [label if added["plate"] == "AB12CD" else ""]
    assert server.request("DELETE", f"/api/watchlist/{added['id']}")[0] == 200


# ---- CR/LF: headers, log lines, file names --------------------------------------------------

FORGED = "\r\nSet-Cookie: vt_forged=1\r\n[00:00:00] [ok] FORGED LINE"


def assert_no_forgery(server, reply_headers):
    assert "vt_forged" not in json.dumps(reply_headers)
    assert not re.search(r"^(\[00:00:00\] \[ok\] )?FORGED LINE", server.output(), re.M)
    assert not re.search(r"^Set-Cookie", server.output(), re.M)


def multipart(field, filename, data, extra=()):
    parts = [f'--vtb\r\nContent-Disposition: form-data; name="{field}"; filename="{filename}"\r\n'
             "Content-Type: image/jpeg\r\n\r\n".encode("utf-8", "surrogateescape") + data + b"\r\n"]
    for name, value in extra:
        parts.append(f'--vtb\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    return b"".join(parts) + b"--vtb--\r\n"


# (where the text goes in, method, path, headers, body)
CRLF_INPUTS = [
    ("upload file name", "POST", "/api/anpr/batch", [("Content-Type", "multipart/form-data; boundary=vtb")],
     multipart("images", "a" + FORGED.replace("\r\n", "%0D%0A") + ".jpg", SAMPLE)),
    ("upload file name, bare LF", "POST", "/api/anpr/batch", [("Content-Type", "multipart/form-data; boundary=vtb")],
     multipart("images", "a\nFORGED LINE.jpg", SAMPLE)),
    ("region form value", "POST", "/api/anpr", [("Content-Type", "multipart/form-data; boundary=vtb")],
     multipart("image", "a.jpg", SAMPLE, [("region", "korea" + FORGED)])),
    ("region query value", "POST", "/api/anpr/binary?region=" + quoted("x" + FORGED),
     [("Content-Type", "image/jpeg")], SAMPLE),
    ("region body", "PUT", "/api/region", [("Content-Type", "application/json")],
     json.dumps({"region": "x" + FORGED}).encode()),
    ("watchlist label", "POST", "/api/watchlist", [("Content-Type", "application/json")],
     json.dumps({"plate": "VT482KX", "label": "fleet" + FORGED}).encode()),
    ("watchlist plate", "POST", "/api/watchlist", [("Content-Type", "application/json")],
     json.dumps({"plate": "VT482KX" + FORGED, "label": "x"}).encode()),
    ("model names", "PUT", "/api/models", [("Content-Type", "application/json")],
     json.dumps({"detector_model": "m" + FORGED, "ocr_model": "m" + FORGED}).encode()),
    ("backend name", "PUT", "/api/mmc/backend", [("Content-Type", "application/json")],
     json.dumps({"backend": "cloud" + FORGED}).encode()),
    ("search query", "GET", "/api/history/search?q=" + quoted(FORGED), [], b""),
    ("export format", "GET", "/api/history/export/" + quoted("csv" + FORGED), [], b""),
    ("image name", "GET", "/api/images/" + quoted("1" + FORGED + "_full.jpg"), [], b""),
    ("thread count", "PUT", "/api/threads?count=" + quoted("2" + FORGED), [], b""),
]


@pytest.mark.parametrize("case,method,path,headers,body", CRLF_INPUTS, ids=[c[0] for c in CRLF_INPUTS])
def test_crlf_reaches_no_header_log_line_or_file_name(server, db, case, method, path, headers, body):
    reply = request(server.port, method, path, headers, body=body, timeout=60)
    assert reply.status < 500 or b"Model reload" in reply.body, reply.body
    assert_no_forgery(server, reply.headers)
    names = [p.name for p in server.images.iterdir()] if server.images.exists() else []
    assert not [n for n in names if re.search(r"[\x00-\x1f\x7f]|FORGED", n)]
    assert server.request("GET", "/api/health")[0] == 200
    # The in-memory log keeps texts as they were; the log file shows them escaped on one line.
    logs = server.json("GET", "/api/logs?limit=500")[1]
    for record in logs:
        if "FORGED LINE" in record["message"]:
            assert "\\nFORGED LINE" in server.output() or "\\r\\n[00:00:00] [ok] FORGED LINE" in server.output()
    for wl in server.json("GET", "/api/watchlist")[1]:
        server.request("DELETE", f"/api/watchlist/{wl['id']}")


# Texts of a megabyte where a request's words reach the log: each line shows about 200
# characters of them, in the log file, standard error and the in-memory log alike.
LONG = "L" * 1_000_000
MCP_HEADERS = [("Accept", "application/json, text/event-stream"), ("Content-Type", "application/json")]
LONG_INPUTS = [
    ("region form value", "POST", "/api/anpr", [("Content-Type", "multipart/form-data; boundary=vtb")],
     multipart("image", "a.jpg", SAMPLE, [("region", LONG)])),
    ("region body", "PUT", "/api/region", [("Content-Type", "application/json")],
     json.dumps({"region": LONG}).encode()),
    ("watchlist plate and label", "POST", "/api/watchlist", [("Content-Type", "application/json")],
     json.dumps({"plate": LONG, "label": LONG}).encode()),
    ("model names", "PUT", "/api/models", [("Content-Type", "application/json")],
     json.dumps({"detector_model": LONG, "ocr_model": LONG}).encode()),
    ("MCP tool name", "POST", "/mcp", MCP_HEADERS,
     json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": LONG}}).encode()),
]


@pytest.mark.parametrize("case,method,path,headers,body", LONG_INPUTS, ids=[c[0] for c in LONG_INPUTS])
def test_long_request_texts_are_clipped_in_the_log(server, db, case, method, path, headers, body):
    if path == "/mcp":
        init = request(server.port, "POST", "/mcp", MCP_HEADERS, json.dumps(
            {"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {}}).encode())
        headers = headers + [("Mcp-Session-Id", init.header("mcp-session-id"))]
    reply = request(server.port, method, path, headers, body=body, timeout=120)
    assert reply.status < 500 or b"Model reload" in reply.body, reply.body[:300]
    assert server.request("GET", "/api/health")[0] == 200
    shown = "L" * 200
    logs = server.json("GET", "/api/logs?limit=500")[1]
    if reply.status < 400 or path == "/api/models":  # a refused entry may be logged nowhere
        assert any(shown in r["message"] for r in logs) or shown in server.errlog.read_text(), "not logged"
    assert not [r["message"][:300] for r in logs if "L" * 201 in r["message"]]
    assert "L" * 201 not in server.output()
    assert "L" * 201 not in server.errlog.read_text()
    for wl in server.json("GET", "/api/watchlist")[1]:
        server.request("DELETE", f"/api/watchlist/{wl['id']}")
    server.json("PUT", "/api/region", {"region": "univ"})


def test_stored_texts_with_crlf_stay_inside_the_export(server, db):
    insert_detection(db, ["AB\r\nSet-Cookie: x=1", "CD\nE"],
                     mmc_data={"per_plate": [{"mmc_make": "M\r\nX"}]})
    status, headers, data = server.request("GET", "/api/history/export/csv")
    assert status == 200 and "x=1" not in json.dumps(headers)
    rows = list(csv.reader(io.StringIO(data.decode(), newline="")))
    assert [r[2] for r in rows[1:]] == ["AB\r\nSet-Cookie: x=1", "CD\nE"] and rows[1][8] == "M\r\nX"


# ---- Numbers at the edges of the query parameters ----------------------------------------------

# A chart period far beyond any stored detection covers all of them (or none, when negative);
# past 64 bits it is no integer to the validation.
CHART_PERIODS = [
    ("largest 64-bit period", "9223372036854775807", 200, 1),
    ("smallest 64-bit period", "-9223372036854775808", 200, 0),
    ("a thousand years and a day", str(24 * 366 * 1000 + 24), 200, 1),
    ("period past 64 bits", "9223372036854775808", 422, None),
    ("one day", "24", 200, 0),
]


@pytest.mark.parametrize("period,status,hours", [c[1:] for c in CHART_PERIODS], ids=[c[0] for c in CHART_PERIODS])
def test_chart_period_at_the_edges(server, db, period, status, hours):
    insert_detection(db, ["AB12CD"], timestamp="2001-02-03T04:05:06")
    code, chart = server.json("GET", "/api/stats/chart?period=" + period)
    assert code == status, chart
    if status == 200:
        assert len(chart["hourly"]) == hours
        assert chart["top_plates"] == [{"plate": "AB12CD", "count": 1}]


# ---- Spreadsheet formulas in the CSV export ---------------------------------------------------

# A cell a spreadsheet would run gets a leading apostrophe in the CSV; the JSON export keeps the
# text as stored. The columns are all the export's texts that come from outside.
FORMULAS = ["=HYPERLINK(\"http://evil.example\",\"x\")", "+cmd|' /C calc'!A0", "-2+3", "@SUM(A1:A2)",
            "\t=1", "\r=1", "=1,2"]
FORMULA_FIELDS = ["plate", "mmc_make", "mmc_model", "mmc_color", "mmc_type", "mmc_plate_nation",
                  "mmc_vehicle_side", "watchlist_label"]
FORMULA_CASES = [(f, t) for f in FORMULA_FIELDS for t in FORMULAS]


@pytest.mark.parametrize("field,text", FORMULA_CASES, ids=[f"{f}: {t!r}" for f, t in FORMULA_CASES])
def test_export_neutralises_formulas(server, db, field, text):
    plate = text if field == "plate" else "VT482KX"
    attrs = {field: text} if field.startswith("mmc_") else {}
    insert_detection(db, [plate], mmc_data={"per_plate": [attrs]})
    if field == "watchlist_label":
        assert server.json("POST", "/api/watchlist", {"plate": plate, "label": text})[0] == 200
    status, _, data = server.request("GET", "/api/history/export/csv")
    rows = list(csv.DictReader(io.StringIO(data.decode(), newline="")))
    assert status == 200 and len(rows) == 1
    shown = server.json("GET", "/api/history/export/json")[1][0][field]
    assert shown in (text, text.strip())  # as stored (a watchlist label is stored trimmed)
    assert rows[0][field] == "'" + shown
    for wl in server.json("GET", "/api/watchlist")[1]:
        server.request("DELETE", f"/api/watchlist/{wl['id']}")


def test_export_leaves_numbers_and_plain_texts_alone(server, db):
    insert_detection(db, ["AB-12"], confidences=[-1.5], mmc_data={"per_plate": [{"mmc_make": "Volvo"}]})
    rows = list(csv.DictReader(io.StringIO(server.request("GET", "/api/history/export/csv")[2].decode(),
                                           newline="")))
    assert (rows[0]["plate"], rows[0]["confidence"], rows[0]["mmc_make"]) == ("AB-12", "-1.5", "Volvo")


# ---- JSON and YAML special values in the configuration routes -------------------------------

def deep(n):
    return "[" * n + "]" * n


# (case, method, path, raw body): each is refused or taken as plain data, never a crash, and the
# configuration file stays valid YAML with plain values.
CONFIG_BODIES = [
    ("NaN region", "PUT", "/api/region", '{"region": NaN}'),
    ("Infinity region", "PUT", "/api/region", '{"region": -Infinity}'),
    ("huge number region", "PUT", "/api/region", '{"region": 1e999}'),
    ("huge integer region", "PUT", "/api/region", '{"region": 123456789012345678901234567890}'),
    ("duplicate keys", "PUT", "/api/region", '{"region": "korea", "region": "evil"}'),
    ("deep nesting", "PUT", "/api/region", '{"region": ' + deep(100000) + "}"),
    ("YAML anchor", "PUT", "/api/region", '{"region": "&a korea"}'),
    ("YAML alias", "PUT", "/api/region", '{"region": "*a"}'),
    ("YAML tag", "PUT", "/api/region", '{"region": "!!python/object/apply:os.system [id]"}'),
    ("YAML .nan text", "PUT", "/api/region", '{"region": ".nan"}'),
    ("YAML document marker", "PUT", "/api/region", '{"region": "korea\\n---\\nserver: {host: 0.0.0.0}"}'),
    ("model as YAML tag", "PUT", "/api/models", '{"detector_model": "!!binary aGk=", "ocr_model": "&x *x"}'),
    ("model as nested object", "PUT", "/api/models", '{"detector_model": {"a": ' + deep(2000) + "}}"),
    ("model as huge number", "PUT", "/api/models", '{"detector_model": 1e308, "ocr_model": 18446744073709551616}'),
    ("model deep nesting", "PUT", "/api/models", '{"detector_model": ' + deep(100000) + "}"),
    ("backend NaN", "PUT", "/api/mmc/backend", '{"backend": NaN}'),
    ("backend duplicate", "PUT", "/api/mmc/backend", '{"backend": "cloud", "backend": {"x": 1}}'),
    ("threads huge", "PUT", "/api/threads?count=1" + "0" * 40, ""),
    ("threads .nan", "PUT", "/api/threads?count=.nan", ""),
    ("threads with exponent", "PUT", "/api/threads?count=1e3", ""),
]


def saved_config(server):
    path = server.home / "server" / "server_config.yaml"
    return yaml.safe_load(path.read_text()) if path.exists() else {}


def plain(value):
    """Only the types a configuration holds: no tagged objects, no non-finite floats."""
    if isinstance(value, dict):
        return all(isinstance(k, str) and plain(v) for k, v in value.items())
    if isinstance(value, list):
        return all(plain(v) for v in value)
    if isinstance(value, float):
        return value == value and abs(value) != float("inf")
    return value is None or isinstance(value, (str, int, bool))


@pytest.mark.parametrize("case,method,path,body", CONFIG_BODIES, ids=[c[0] for c in CONFIG_BODIES])
def test_configuration_routes_take_special_values_as_data(server, case, method, path, body):
    status, _, data = server.request(method, path, body.encode(), {"Content-Type": "application/json"},
                                            timeout=120)
    assert status in (200, 400, 422, 500), data
    assert status != 500 or json.loads(data)["detail"].startswith("Model reload")
    assert server.proc.poll() is None
    assert plain(saved_config(server))
    status, shown = server.json("GET", "/api/config")
    assert status == 200 and plain(shown)
    region = shown["models"]["region"]
    assert region in ("univ", "korea"), region  # never a YAML construct or a non-text value
    assert server.json("GET", "/api/health")[1]["models_loaded"] is True


# YAML the configuration file may hold: each is read as data or refused with a clear message.
CONFIG_FILES = [
    ("anchor and alias", "models: &m {region: korea}\nother: *m\n", "korea"),
    ("python tag", "models:\n  region: !!python/object/apply:os.system [id]\n", None),
    # Deliberate: the owner's own file is read as written; the answer writes the float as
    # Python's JSON does (NaN), and the server goes on running.
    (".nan confidence", "models:\n  confidence: .nan\n", "univ"),
    ("huge number", "server:\n  threads: 1" + "0" * 400 + "\n", None),
    ("duplicate keys", "models:\n  region: korea\n  region: univ\n", None),
    ("deep nesting", "x: " + "[" * 5000 + "]" * 5000 + "\n", None),
    ("billion laughs", "a: &a [x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
     "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
     "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]\n", "univ"),
]


@pytest.mark.parametrize("case,text,region", CONFIG_FILES, ids=[c[0] for c in CONFIG_FILES])
def test_configuration_file_special_values(tmp_path, case, text, region):
    try:
        server = Server(tmp_path / "home", config=text)
    except RuntimeError as refused:
        assert region is None, refused
        assert "Traceback" not in str(refused) and "terminate called" not in str(refused)
        return
    try:
        server.wait_ready()
        status, shown = server.json("GET", "/api/config")
        if case == ".nan confidence":
            assert math.isnan(shown["models"].pop("confidence"))
        assert status == 200 and plain(shown)
        if region is not None:
            assert shown["models"]["region"] == region
    finally:
        server.stop()


# The same values in JSON-RPC messages to /mcp: standard JSON only, the message refused as a
# parse error or an invalid request, never a crash.
MCP_MESSAGES = [
    ("params nested 100,000 deep", '{"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"x": '
     + deep(100000) + "}}", 400),
    ("id nested 100,000 deep", '{"jsonrpc": "2.0", "id": ' + deep(100000) + ', "method": "ping"}', 400),
    ("NaN id", '{"jsonrpc": "2.0", "id": NaN, "method": "ping"}', 400),
    ("huge number id", '{"jsonrpc": "2.0", "id": 1e999, "method": "ping"}', 400),
    ("duplicate method, last wins", '{"jsonrpc": "2.0", "id": 1, "method": "nope", "method": "ping"}', 200),
]


@pytest.mark.parametrize("case,message,status", MCP_MESSAGES, ids=[m[0] for m in MCP_MESSAGES])
def test_mcp_messages_with_special_values(server, case, message, status):
    headers = [("Accept", "application/json, text/event-stream"), ("Content-Type", "application/json")]
    init = request(server.port, "POST", "/mcp", headers, json.dumps(
        {"jsonrpc": "2.0", "id": 0, "method": "initialize",
         "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})
        .encode())
    session = [("Mcp-Session-Id", init.header("mcp-session-id"))]
    reply = request(server.port, "POST", "/mcp", headers + session, message.encode())
    assert reply.status == status, reply.body
    assert server.proc.poll() is None
    assert server.json("GET", "/api/health")[0] == 200
