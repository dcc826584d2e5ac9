"""History, search, export, statistics, watchlist and alert routes of a running server."""

import json
import sqlite3

import pytest

from server_fixtures import insert_detection


def test_history_pages_are_clamped_and_served_with_links_timings_and_matches(server, db):
    ids = [insert_detection(db, [f"AB{i:03}CD"], timestamp=f"2026-01-01T00:00:{i:02}") for i in range(5)]
    two = insert_detection(db, ["VT482KX", "VT-482 KX"], timestamp="2026-01-02T00:00:00", thumbnail_path="")
    bare = insert_detection(db, [], timestamp="2026-01-03T00:00:00", success=0)
    server.images.mkdir(parents=True, exist_ok=True)
    for name in (f"{two}_full.jpg", f"{two}_thumb.jpg", f"{two}_crop_0.jpg", f"{two}_crop_1.jpg", f"{two}_crop_3.jpg"):
        (server.images / name).write_bytes(b"\xff\xd8")
    assert server.json("POST", "/api/watchlist", {"plate": "vt482kx", "label": "fleet"})[0] == 200

    for query, count, first in [("limit=0", 1, bare), ("limit=5000", 7, bare), ("offset=-3&limit=2", 2, bare),
                                ("offset=2&limit=2", 2, ids[4]), ("", 7, bare)]:
        status, page = server.json("GET", "/api/history?" + query)
        assert status == 200 and len(page) == count and page[0]["id"] == first, query

    status, page = server.json("GET", "/api/history")
    record = next(r for r in page if r["id"] == two)
    keys = list(record)
    assert keys[:3] == ["id", "timestamp", "num_plates"]
    assert keys[-7:] == ["thumbnail_url", "full_image_url", "crop_urls", "processing_sec", "detector_sec",
                         "ocr_sec", "watchlist_alerts"]
    assert record["thumbnail_url"] is None  # empty thumbnail_path: no link even though the file exists
    assert record["full_image_url"] == f"/api/images/{two}_full.jpg"
    assert record["crop_urls"] == [f"/api/images/{two}_crop_0.jpg", f"/api/images/{two}_crop_1.jpg"]
    assert (record["processing_sec"], record["detector_sec"], record["ocr_sec"]) == (0.123, 0.05, 0.02)
    assert record["watchlist_alerts"] == [{"plate": "VT482KX", "label": "fleet"},
                                          {"plate": "VT-482 KX", "label": "fleet"}]
    empty = next(r for r in page if r["id"] == bare)
    assert empty["watchlist_alerts"] == [] and empty["full_image_url"] is None and empty["crop_urls"] == []

    status, one = server.json("GET", f"/api/history/{two}")
    assert status == 200 and one == record


def test_history_detail_and_delete_answers_and_image_removal(server, db):
    kept = insert_detection(db, ["KEEP1"])
    gone = insert_detection(db, ["GONE1"])
    server.images.mkdir(parents=True, exist_ok=True)
    names = [f"{gone}_full.jpg", f"{gone}_thumb.jpg", f"{gone}_crop_0.jpg", f"{gone}_crop_2.jpg"]
    for name in names + [f"{kept}_full.jpg", f"{gone}0_full.jpg"]:
        (server.images / name).write_bytes(b"\xff\xd8")
    with sqlite3.connect(db) as conn:
        conn.execute("INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence)"
                     " VALUES ('2026-01-01T00:00:00', 'GONE1', 'x', ?, 90.0)", (gone,))

    assert server.json("DELETE", f"/api/history/{gone}") == (200, {"deleted": True})
    for method, path, status, detail in [
        ("DELETE", f"/api/history/{gone}", 404, "Detection not found"),
        ("GET", f"/api/history/{gone}", 404, "Detection not found"),
        ("GET", f"/api/images/{gone}_full.jpg", 404, "Image not found"),
        ("GET", "/api/history/abc", 422, None),
        ("DELETE", "/api/history/1.5", 422, None),
    ]:
        got, body = server.json(method, path)
        assert got == status, path
        if detail:
            assert body == {"detail": detail}
        else:
            assert body["detail"][0]["loc"] == ["path", "detection_id"]
    assert not any((server.images / n).exists() for n in names)
    assert (server.images / f"{kept}_full.jpg").exists() and (server.images / f"{gone}0_full.jpg").exists()
    assert server.request("GET", f"/api/images/{kept}_full.jpg")[0] == 200
    assert server.json("GET", "/api/alerts")[1][0]["detection_id"] == gone  # alerts stay


@pytest.mark.parametrize("body, status, answer", [
    ({"ids": []}, 400, {"detail": "ids must be a non-empty list"}),
    ({}, 400, {"detail": "ids must be a non-empty list"}),
    ({"ids": "1,2"}, 400, {"detail": "ids must be a non-empty list"}),
    ({"ids": None}, 400, {"detail": "ids must be a non-empty list"}),
    # An element that cannot be converted is named, with its place in the list.
    ({"ids": [True]}, 400, {"detail": "ids[0] is not a detection id (a whole number): true"}),
    ({"ids": ["1.5"]}, 400, {"detail": 'ids[0] is not a detection id (a whole number): "1.5"'}),
    ({"ids": ["FIRST", "abc"]}, 400, {"detail": 'ids[1] is not a detection id (a whole number): "abc"'}),
    ({"ids": ["x" * 100]}, 400, {"detail": 'ids[0] is not a detection id (a whole number): "' + "x" * 36 + "..."}),
    ([1, 2], 400, {"detail": "Request body must be a JSON object"}),
    ("not json", 400, {"detail": "Request body must be a JSON object"}),
    ({"ids": ["FIRST", "SECOND+0.9"]}, 200, {"deleted": 2}),
    ({"ids": [999999, 1000000]}, 200, {"deleted": 0}),
    ({"ids": "MANY"}, 200, {"deleted": 2}),
])
def test_batch_delete(server, db, body, status, answer):
    first = insert_detection(db, ["A1"])
    second = insert_detection(db, ["B2"])
    if body == {"ids": ["FIRST", "SECOND+0.9"]}:
        body = {"ids": [str(first), second + 0.9]}  # a decimal text and a truncated fraction
    elif body == {"ids": "MANY"}:
        body = {"ids": list(range(second + 1, second + 40000)) + [first, second]}  # past SQLite's variable limit
    elif body == {"ids": ["FIRST", "abc"]}:
        body = {"ids": [first, "abc"]}
    raw = body if isinstance(body, str) else json.dumps(body)
    got, _, data = server.request("POST", "/api/history/batch-delete", raw, {"Content-Type": "application/json"})
    assert (got, json.loads(data)) == (status, answer)
    left = len(server.json("GET", "/api/history")[1])
    assert left == (0 if status == 200 and answer["deleted"] else 2)  # a refusal deletes nothing


def test_search_applies_every_filter_before_the_page(server, db):
    for i in range(6):  # newest first: the strong readings are the oldest
        insert_detection(db, [f"VT482K{i}"], confidences=[95.0 if i < 3 else 40.0],
                         timestamp=f"2026-01-01T00:00:0{i}",
                         mmc_data={"per_plate": [{"mmc_make": "Volvo" if i % 2 else "Audi", "mmc_color": "red"}]})
    for query, plates in [
        ("q=VT482", [f"VT482K{i}" for i in range(5, -1, -1)]),
        ("q=ZZZ9", []),
        ("q=vt482k1", ["VT482K1"]),
        ("min_confidence=90&limit=2", ["VT482K2", "VT482K1"]),
        ("mmc_make=volvo&limit=2", ["VT482K5", "VT482K3"]),
        ("date_from=2026-01-01T00:00:02&date_to=2026-01-01T00:00:03", ["VT482K3", "VT482K2"]),
        ("q=VT&limit=0", ["VT482K5"]),
    ]:
        status, page = server.json("GET", "/api/history/search?" + query)
        assert status == 200 and [r["plates"][0] for r in page] == plates, query
    status, page = server.json("GET", "/api/history/search?q=VT482K1")
    assert "watchlist_alerts" in page[0] and "crop_urls" in page[0]
    assert server.json("GET", "/api/history/search?min_confidence=high")[0] == 422


HEADER = ("detection_id,timestamp,plate,confidence,bbox,processing_sec,detector_sec,ocr_sec,mmc_make,mmc_model,"
          "mmc_color,mmc_type,mmc_plate_nation,mmc_vehicle_side,watchlist_label\r\n")


def test_export_csv_bytes_json_form_and_formula_guard(server, db):
    status, _, data = server.request("GET", "/api/history/export/csv")
    assert (status, data) == (200, b"detection_id,timestamp,plate,confidence\n")

    a = insert_detection(db, ["VT482KX", "=HYPERLINK(1)"], confidences=[91.0], bboxes=[[10, 20, 110, 60]],
                         timestamp="2026-01-01T00:00:00", processing_time=0.25,
                         mmc_data={"per_plate": [{"mmc_make": "Volvo", "mmc_model": "V70, \"estate\""},
                                                 {"mmc_make": "-1+2", "mmc_color": "@red"}]})
    b = insert_detection(db, [], timestamp="2026-01-02T00:00:00", success=0, processing_time=0.0)
    server.json("POST", "/api/watchlist", {"plate": "VT482KX", "label": "fleet"})
    server.json("POST", "/api/watchlist", {"plate": "VT482", "label": "second"})

    status, headers, data = server.request("GET", "/api/history/export/csv")
    headers = {k.lower(): v for k, v in headers}
    assert status == 200 and headers["content-type"].startswith("text/csv")
    assert headers["content-disposition"] == "attachment; filename=anpr_history.csv"
    assert data.decode() == (
        HEADER
        + f"{b},2026-01-02T00:00:00,,0,,0,0.05,0.02,,,,,,,\r\n"
        + f"{a},2026-01-01T00:00:00,VT482KX,91.0,10|20|110|60,0.25,0.05,0.02,Volvo,\"V70, \"\"estate\"\"\",,,,,fleet\r\n"
        + f"{a},2026-01-01T00:00:00,'=HYPERLINK(1),0,,0.25,0.05,0.02,'-1+2,,'@red,,,,\r\n")

    for fmt in ("CSV", "json"):
        status, rows = server.json("GET", f"/api/history/export/{fmt}?limit=1")
        assert status == 200 and len(rows) == 1 and rows[0]["detection_id"] == b
        assert list(rows[0]) == HEADER.strip().split(",")
    status, rows = server.json("GET", "/api/history/export/json?limit=-5")
    assert [r["plate"] for r in rows] == ["", "VT482KX", "=HYPERLINK(1)"]  # JSON keeps texts as stored
    assert rows[1]["bbox"] == [10, 20, 110, 60] and "thumbnail_url" not in rows[1]


def test_stats_and_chart(server, db):
    status, chart = server.json("GET", "/api/stats/chart")
    assert chart == {"hourly": [], "top_plates": [], "success_rate": 0}
    insert_detection(db, ["VT482KX"])
    insert_detection(db, ["VT482KX", "AB123"])
    insert_detection(db, [], success=0)
    status, s = server.json("GET", "/api/stats")
    assert list(s) == ["total_detections", "successful_detections", "failed_detections", "total_plates_found",
                       "avg_processing_sec", "uptime", "requests_served"]
    assert (s["total_detections"], s["successful_detections"], s["failed_detections"], s["total_plates_found"]) == \
        (3, 2, 1, 3)
    status, chart = server.json("GET", "/api/stats/chart")
    assert chart["success_rate"] == 66.7
    assert chart["top_plates"] == [{"plate": "VT482KX", "count": 2}, {"plate": "AB123", "count": 1}]
    assert sum(h["count"] for h in chart["hourly"]) == 3
    assert server.json("GET", "/api/stats/chart?period=0")[1]["hourly"] == []
    assert server.json("GET", "/api/stats/chart?period=x")[0] == 422


def test_watchlist_routes_texts_and_log_lines(server, db):
    for body, status, answer in [
        ({"plate": " vt482kx ", "label": "fleet"}, 200, {"plate": "VT482KX", "label": "fleet"}),
        ({"plate": "ab-1"}, 200, {"plate": "AB-1", "label": ""}),
        ({"plate": "   ", "label": "x"}, 400, {"detail": "Plate text is required"}),
    ]:
        got, reply = server.json("POST", "/api/watchlist", body)
        assert got == status
        assert {k: v for k, v in reply.items() if k != "id"} == answer
    for body in [{"label": "x"}, {"plate": 5}, {"plate": "A", "label": None}, [1]]:
        assert server.json("POST", "/api/watchlist", body)[0] == 422, body

    status, entries = server.json("GET", "/api/watchlist")
    assert [e["plate"] for e in entries] == ["AB-1", "VT482KX"]
    forged = server.json("POST", "/api/watchlist", {"plate": "X1", "label": "a\n[00:00:00] [+] forged"})[1]
    assert server.json("DELETE", f"/api/watchlist/{forged['id']}") == (200, {"deleted": True})
    assert server.json("DELETE", f"/api/watchlist/{forged['id']}") == (404, {"detail": "Watchlist entry not found"})
    messages = [r["message"] for r in server.json("GET", "/api/logs?limit=500")[1]]
    assert "Watchlist: added ' vt482kx ' [fleet]" in messages
    assert f"Watchlist: removed entry #{forged['id']}" in messages
    assert not any(line.startswith("[00:00:00] [+] forged") for line in server.output().splitlines())


def test_alert_routes(server, db):
    det = insert_detection(db, ["AB123", "VT482KX"],
                           mmc_data={"per_plate": [{"mmc_make": "Audi"}, {"mmc_make": "Volvo", "mmc_color": "red"}]})
    broken = insert_detection(db, ["VT482KX"], mmc_data="{not json")
    with sqlite3.connect(db) as conn:
        for i, (plate, detection) in enumerate([("VT482KX", det), ("ZZ1", det), ("VT482KX", broken),
                                                ("VT482KX", 99999), ("VT482KX", None)]):
            conn.execute("INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence)"
                         " VALUES (?, ?, 'fleet', ?, 90.0)", (f"2026-01-01T00:00:0{i}", plate, detection))
    status, alerts = server.json("GET", "/api/alerts")
    extra = [{k: a[k] for k in ("mmc_color", "mmc_make", "mmc_model") if k in a} for a in alerts]
    assert extra == [{}, {}, {}, {"mmc_color": "", "mmc_make": "Audi", "mmc_model": ""},
                     {"mmc_color": "red", "mmc_make": "Volvo", "mmc_model": ""}]
    assert list(alerts[4])[-3:] == ["mmc_color", "mmc_make", "mmc_model"]
    for query, count in [("limit=0", 1), ("limit=-5", 1), ("limit=1000", 5)]:
        assert len(server.json("GET", "/api/alerts?" + query)[1]) == count
    assert server.json("GET", "/api/alerts/count") == (200, {"count": 5})
    assert server.json("POST", "/api/alerts/read") == (200, {"marked": 5})
    assert server.json("POST", "/api/alerts/read") == (200, {"marked": 0})
    assert server.json("GET", "/api/alerts/count") == (200, {"count": 0})
