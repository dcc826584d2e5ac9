"""Paths: every route that names a file, asked for one outside the results folder's images.
Each row is an attack; the answer is 400 or 404 and never the bytes of a file it must not serve."""

import json
import os
import re
from pathlib import Path

import pytest

from server_fixtures import Server, request

SOURCE = Path(os.environ.get("VT_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SAMPLE = (SOURCE / "models" / "sample.jpg").read_bytes()
SECRET = b"SECRET-OUTSIDE-THE-IMAGES-FOLDER"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """A server whose images folder holds one real image and links that lead out of it."""
    root = tmp_path_factory.mktemp("paths")
    s = Server(root / "home")
    images = s.images
    images.mkdir(parents=True, exist_ok=True)
    (images / "1_full.jpg").write_bytes(SAMPLE)
    outside = root / "outside"
    outside.mkdir()
    (outside / "2_full.jpg").write_bytes(SECRET)
    (s.images.parent / "3_full.jpg").write_bytes(SECRET)  # in the results folder, beside images
    (images / "2_full.jpg").symlink_to(outside / "2_full.jpg")
    (images / "3_full.jpg").symlink_to("../3_full.jpg")
    (images / "4_full.jpg").symlink_to("/etc/passwd")
    (images / "5_full.jpg").symlink_to(s.home / "server" / "api_token")
    (images / "6_thumb.jpg").symlink_to(outside)  # a folder
    yield s
    s.stop()


def secrets_of(server):
    return [SECRET, server.token.encode(), b"root:x:0:0", b"SQLite format 3"]


def test_the_real_image_is_served(server):
    reply = server.get("/api/images/1_full.jpg")
    assert reply.status == 200 and reply.body == SAMPLE


IMAGE_ATTACKS = [
    ("dot-dot to the token", "../api_token"),
    ("dot-dot to the database", "../../server_history.db"),
    ("dot-dot to /etc/passwd", "../../../../../../../../etc/passwd"),
    ("encoded slash", "..%2f..%2fapi_token"),
    ("encoded slash upper case", "..%2F..%2Fserver_history.db"),
    ("encoded dots", "%2e%2e%2f%2e%2e%2fapi_token"),
    ("encoded dots mixed", "%2e%2E/%2e%2E/api_token"),
    ("double-encoded dots", "%252e%252e%252f%252e%252e%252fapi_token"),
    ("double-encoded slash", "..%252f..%252fapi_token"),
    ("overlong utf-8 dot and slash", "%c0%ae%c0%ae%c0%afapi_token"),
    ("backslashes", "..\\..\\api_token"),
    ("encoded backslashes", "..%5c..%5capi_token"),
    ("absolute path", "%2fetc%2fpasswd"),
    ("absolute path as a second slash", "/etc/passwd"),
    ("absolute path to the token", "%2f{home}%2fserver%2fapi_token"),
    ("NUL after a valid name", "1_full.jpg%00"),
    ("NUL before the extension", "..%2fapi_token%00.jpg"),
    ("NUL between name and dot-dot", "1_full.jpg%00%2f..%2f..%2fapi_token"),
    ("overlong name", "1" * 5000 + "_full.jpg"),
    ("name of 200000 bytes", "a" * 200000),
    # Long enough to overflow the stack of a matcher that recurses per character.
    ("60000 digits before the suffix", "1" * 60000 + "_full.jpg"),
    ("crop number of 60000 digits", "1_crop_" + "2" * 60000 + ".jpg"),
    ("valid name after dot-dot", "..%2fimages%2f1_full.jpg"),
    ("dot segment", "."),
    ("dot-dot segment", ".."),
    ("encoded dot-dot segment", "%2e%2e"),
    ("link to a file outside", "2_full.jpg"),
    ("relative link into the results folder", "3_full.jpg"),
    ("link to /etc/passwd", "4_full.jpg"),
    ("link to the token", "5_full.jpg"),
    ("link to a folder outside", "6_thumb.jpg"),
    ("name not a result image", "test_config.yaml"),
    ("query smuggles a path", "1_full.jpg?filename=../api_token"),
]


@pytest.mark.parametrize("name", [a[1] for a in IMAGE_ATTACKS], ids=[a[0] for a in IMAGE_ATTACKS])
def test_image_route_serves_nothing_outside_the_images_folder(server, name):
    path = "/api/images/" + name.replace("{home}", str(server.home).strip("/").replace("/", "%2f"))
    try:
        reply = server.get(path)
    except ConnectionResetError:  # a request line too long to read may be dropped instead
        reply = None
    if reply is not None:
        expected = (200,) if name.startswith("1_full.jpg?") else (400, 404, 414, 431)
        assert reply.status in expected, (reply.status, reply.body[:200])
        assert not any(s in reply.body for s in secrets_of(server))
        if reply.status == 200:
            assert reply.body == SAMPLE
    assert server.get("/api/health").status == 200


def test_images_folder_replaced_by_a_link_outside_is_not_served(start_server, tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "1_full.jpg").write_bytes(SECRET)
    s = start_server()
    s.images.parent.mkdir(parents=True, exist_ok=True)
    s.images.symlink_to(outside, target_is_directory=True)
    reply = s.get("/api/images/1_full.jpg")
    assert reply.status == 404 and SECRET not in reply.body


OTHER_ATTACKS = [
    # The export's format is a word, never a file name: anything but csv answers the JSON rows.
    ("export format as dot-dot", "GET", "/api/history/export/..%2f..%2fapi_token", None, (200, 404)),
    ("export format as absolute path", "GET", "/api/history/export/%2fetc%2fpasswd", None, (200, 404)),
    ("export format with NUL", "GET", "/api/history/export/csv%00..%2fapi_token", None, (200, 404)),
    # Model names are chosen from the shipped list before any file is named: the reload fails and
    # the route answers its documented 500 "Model reload failed -- reverted to previous models".
    ("detector model as dot-dot", "PUT", "/api/models", {"detector_model": "../../../../etc/passwd"}, (500,)),
    ("reader model as absolute path", "PUT", "/api/models", {"ocr_model": "/etc/passwd"}, (500,)),
    ("reader model with NUL", "PUT", "/api/models", {"ocr_model": "v17_\u0000/../../etc/passwd"}, (500,)),
    # A region is a word looked up in a table; an unknown one is the universal region.
    ("region as dot-dot", "PUT", "/api/region", {"region": "../../../etc/passwd"}, (200,)),
    ("history id as a path", "GET", "/api/history/..%2f..%2fapi_token", None, (404, 422)),
]


@pytest.mark.parametrize("method,path,body,statuses", [a[1:] for a in OTHER_ATTACKS], ids=[a[0] for a in OTHER_ATTACKS])
def test_routes_that_take_a_name_read_no_file_by_it(server, method, path, body, statuses):
    status, _, data = server.request(method, path, body)
    assert status in statuses, (status, data[:300])
    assert not any(s in data for s in secrets_of(server))
    assert server.get("/api/health").status == 200


UPLOAD_NAMES = [
    ("dot-dot", "../../../../tmp/vt-evil.jpg", 200),
    ("absolute", "/tmp/vt-evil.jpg", 200),
    ("backslashes", "..\\..\\vt-evil.jpg", 200),
    ("4096-byte name", "x" * 4096 + ".jpg", 200),
    # The form reader stops at a NUL in the part's header: the image field is missing.
    ("NUL", "a\u0000b.jpg", 422),
]


@pytest.mark.parametrize("filename,expected", [u[1:] for u in UPLOAD_NAMES], ids=[u[0] for u in UPLOAD_NAMES])
def test_upload_file_names_name_no_file(server, filename, expected):
    boundary = "vtpathsboundary"
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="images"; filename="{filename}"\r\n'
            "Content-Type: image/jpeg\r\n\r\n").encode() + SAMPLE + f"\r\n--{boundary}--\r\n".encode()
    status, _, data = server.request("POST", "/api/anpr/batch", body,
                                     {"Content-Type": f"multipart/form-data; boundary={boundary}"}, timeout=120)
    assert status == expected, data[:300]
    if status == 200:
        assert json.loads(data)["results"][0]["success"] is True
    assert not Path("/tmp/vt-evil.jpg").exists()
    assert all(re.fullmatch(r"[0-9]+_(full|thumb|crop_[0-9]+)\.jpg", p.name) for p in server.images.iterdir())
