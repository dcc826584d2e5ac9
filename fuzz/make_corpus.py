#!/usr/bin/python3
"""Writes the seed corpus of each fuzz target to fuzz/corpus/<target>/ (small, made here, no
photographs). Run again after changing it; the files it writes are committed."""

import base64
import io
import json
import pathlib
import struct
import zlib

from PIL import Image

HERE = pathlib.Path(__file__).resolve().parent / "corpus"


def write(target, name, data):
    folder = HERE / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def picture(mode, size=(12, 8)):
    img = Image.new(mode, size)
    for x in range(size[0]):
        for y in range(size[1]):
            value = (x * 21 + y * 31) % 256
            img.putpixel((x, y), value if mode in ("L", "P", "I;16") else tuple([value, 255 - value, x * 8, 200][: len(mode)]))
    return img


def encoded(img, fmt, **options):
    out = io.BytesIO()
    img.save(out, fmt, **options)
    return out.getvalue()


def png_declaring(width, height):
    """A PNG whose header claims a size its few bytes could never hold."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    chunk = lambda kind, body: struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b"")


def images():
    jpeg = encoded(picture("RGB"), "JPEG", quality=80)
    write("image_decode", "rgb.png", encoded(picture("RGB"), "PNG"))
    write("image_decode", "grey_alpha.png", encoded(picture("LA"), "PNG"))
    write("image_decode", "palette.png", encoded(picture("RGB").convert("P"), "PNG"))
    write("image_decode", "deep.png", encoded(picture("I;16"), "PNG"))
    write("image_decode", "baseline.jpg", jpeg)
    write("image_decode", "progressive.jpg", encoded(picture("RGB"), "JPEG", progressive=True))
    write("image_decode", "grey.jpg", encoded(picture("L"), "JPEG"))
    write("image_decode", "rgb.bmp", encoded(picture("RGB"), "BMP"))
    write("image_decode", "rgb.tif", encoded(picture("RGB"), "TIFF"))
    write("image_decode", "rgb.ppm", encoded(picture("RGB"), "PPM"))
    write("image_decode", "grey.pgm", encoded(picture("L"), "PPM"))
    try:
        write("image_decode", "rgb.webp", encoded(picture("RGB"), "WEBP", lossless=True))
    except (KeyError, OSError):
        pass
    write("image_decode", "bomb.png", png_declaring(100_000, 100_000))
    sof = jpeg.index(b"\xff\xc0")
    write("image_decode", "bomb.jpg", jpeg[: sof + 5] + b"\xff\xff\xff\xff" + jpeg[sof + 9 :])
    return jpeg


def json_bodies():
    for name, text in {
        "url": '{"url": "http://example.com/car.jpg", "region": "euplus"}',
        "base64": json.dumps({"image": base64.b64encode(b"\xff\xd8\xff\xe0").decode(), "region": None}),
        "watchlist": '{"plate": "AB12%_CD", "label": "x\\r\\ny", "notes": "=cmd|\' /C calc\'!A0"}',
        "specials": '{"a": NaN, "b": Infinity, "c": -Infinity, "d": [1e308, -0.0, 12345678901234567890, -9223372036854775808]}',
        "unicode": '{"t": "\\ud83d\\ude00 \\u00e9 \\udc80", "\\u0000": "nul"}',
        "nested": '{"a": [[[[{"b": [[[[{}]]]]}]]]]}',
        "duplicate": '{"region": "na", "region": "korea", "models": {"detector_model": "640p_fp32"}}',
        "array": '[1, "two", 3.0, true, null]',
        # One level past the cap: copying or writing such a value used to exhaust the stack.
        "deep": "[" * 1001 + "]" * 1001,
    }.items():
        write("json_body", name + ".json", text)


def yaml_configs():
    for name, text in {
        "config": "server:\n  host: 127.0.0.1\n  port: 8000\n  threads: 4\nmodels:\n  detector_version: v17\n"
                  "  region: euplus\nstorage:\n  save_images: yes\n  max_images: 0x3E8\nlogging:\n  level: INFO\n",
        "scalars": "a: [yes, No, on, OFF, ~, null, 017, 0b101, 1:30, 1_000, .inf, -.NaN, 1e3, 1.5e3, 2001-12-14]\n"
                   "b: '2'\nc: \"\\u00e9\\t\"\nd: |\n  two\n  lines\ne: >-\n  folded\n  text\n",
        "anchors": "base: &b {threads: 2, region: na}\nserver:\n  <<: *b\n  port: 9000\nlist: [*b, *b]\n",
        "tags": "bin: !!binary aGVsbG8=\nset: !!set {a, b}\nomap: !!omap [{a: 1}, {b: 2}]\nstr: !!str 12\n"
                "? [complex, key]\n: value\n",
        "documents": "a: 1\n---\nb: 2\n",
        "flow-entry-in-block": ",a: 1-\nb: 2\n",  # once hung the reader
        "binary-non-ascii": "bin: !!binary aRRRRajjjjjjjbjlT\u03db\u05d3\u03d3jjj0",  # once read outside a table
        # once hung the reader: an anchor or a tag before a text holding ':' or ','
        "anchor-then-colon": "&bin:, ary[nary",
        "anchor-then-tag-like": "&i:bn !!b,inary",
        "bare-tag-then-comma": "! info\n\n,-\n",
    }.items():
        write("yaml_config", name + ".yaml", text)


def mcp_messages(jpeg):
    call = lambda name, arguments: {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                                    "params": {"name": name, "arguments": arguments}}
    for name, message in {
        "initialize": {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                       "params": {"protocolVersion": "2025-06-18", "capabilities": {}}},
        "ping": {"jsonrpc": "2.0", "id": "p", "method": "ping"},
        "list": {"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {}},
        "detect": call("detect_plate", {"image_base64": base64.b64encode(jpeg[:64]).decode(), "region": "na"}),
        "status": call("server_status", {}),
        "history": call("get_history", {"limit": 5}),
        "regions": call("list_regions", None),
        "unknown": call("erase_everything", {}),
        "notification": {"jsonrpc": "2.0", "method": "notifications/initialized"},
        "response": {"jsonrpc": "2.0", "id": 4, "result": {}},
    }.items():
        write("mcp_message", name + ".json", json.dumps(message))
    write("mcp_message", "batch.json", json.dumps([{"jsonrpc": "2.0", "id": 1, "method": "ping"}]))
    deep = '{"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {"name": "get_history", "arguments": %s}}'
    write("mcp_message", "deep.json", deep % ("[" * 1001 + "]" * 1001))


def urls():
    for i, url in enumerate([
        "http://127.0.0.1/", "http://0x7f.1/", "http://2130706433:8080/a", "http://0177.0.0.1/",
        "http://[::ffff:127.0.0.1]/", "http://[fe80::1%25eth0]/", "http://[::ffff:7f00:1]/",
        "https://example.com/car.jpg", "ftp://example.com/a", "http://localhost.example/",
        "http://user:pass@10.0.0.1:80/x?y#z", "http://169.254.169.254/latest/meta-data/",
        "http://100.64.1.1/", "http://%31%32%37.0.0.1/", "HTTP://EXAMPLE.COM", "127.1", "::1",
        "2001:db8::1", "fd00::1", "8.8.8.8", "0x08.0x08.0x08.0x08",
    ]):
        write("url_check", f"url{i:02}", url)


def multipart(jpeg):
    def body(boundary, parts):
        out = b""
        for headers, data in parts:
            out += b"--" + boundary + b"\r\n" + headers + b"\r\n\r\n" + data + b"\r\n"
        return out + b"--" + boundary + b"--\r\n"

    image = (b'Content-Disposition: form-data; name="image"; filename="car.jpg"\r\nContent-Type: image/jpeg', jpeg[:200])
    region = (b'Content-Disposition: form-data; name="region"', b"euplus")
    images = lambda n: (b'Content-Disposition: form-data; name="images"; filename="' + n + b'"', jpeg[:64])
    for name, head, data in [
        ("single", b"/api/anpr\nboundary=XyZ\n", body(b"XyZ", [image, region])),
        ("batch", b"/api/anpr/batch?region=na\nboundary=\"b 1\"\n", body(b"b 1", [images(b"a.jpg"), images(b"\xc3\xa9.png")])),
        ("mmc", b"/api/anpr/mmc?x=%41%zz&y\nboundary=--\n", body(b"--", [region])),
        ("unterminated", b"/api/anpr\nboundary=q\n", b"--q\r\nContent-Disposition: form-data; name=\"image\"\r\n\r\nab"),
    ]:
        write("multipart_body", name, head + data)


def request_paths():
    for i, path in enumerate([
        "/api/images/12_full.jpg", "/api/images/7_crop_3.jpg", "/api/images/0_thumb.jpg",
        "/api/images/1_crop_.jpg", "/api/images/_full.jpg", "/api/history/42", "/api/history/export/csv",
        "/api/images/" + "1" * 2000 + "_full.jpg", "/api//images/1_full.jpg", "/mcp",
    ]):
        write("request_paths", f"path{i:02}", path)


if __name__ == "__main__":
    jpeg = images()
    json_bodies()
    yaml_configs()
    mcp_messages(jpeg)
    urls()
    multipart(jpeg)
    request_paths()
