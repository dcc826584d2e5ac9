"""The public recognition functions with a host script's own detector, reader and client."""

import numpy as np
import pytest
from PIL import Image

import vantoria_anpr
from vantoria_anpr import vantoria_anpr_sdk as sdk

MMC_KEYS = ["mmc_make", "mmc_make_conf", "mmc_model", "mmc_model_conf", "mmc_color", "mmc_color_conf",
            "mmc_type", "mmc_type_conf", "mmc_plate", "mmc_plate_conf", "mmc_plate_nation",
            "mmc_plate_nation_conf", "mmc_vehicle_side", "mmc_vehicle_side_conf"]


class Det:
    def __init__(self, boxes):
        self.boxes = boxes
        self.seen = []

    def detector(self, img):
        self.seen.append(img)
        return [dict(b) for b in self.boxes] if img is not None else []


class Reader:
    def __init__(self):
        self.seen = []

    def predict(self, img):
        self.seen.append(img)
        arr = np.asarray(img)
        return ("P%dx%d" % (arr.shape[1], arr.shape[0]), int(arr[0, 0, 0]))


class ReaderV14Batch:
    def __init__(self, n=None):
        self.n = n
        self.calls = 0

    def predict(self, crops):
        self.calls += 1
        k = len(crops) if self.n is None else self.n
        return [("B%d" % i, 50 + i) for i in range(k)]


class Client:
    def __init__(self, error=None):
        self.error = error
        self.calls = []

    def enrich(self, img, items):
        self.calls.append(items)
        if self.error:
            raise self.error
        recs = [{k: ("unknown" if not k.endswith("_conf") else 0.5) for k in MMC_KEYS} for _ in items]
        return {"results": recs, "mmc_request_id": "abc", "mmc_model_sec": 0.25, "other": 1}


@pytest.fixture
def frame():
    img = np.zeros((100, 200, 3), np.uint8)
    img[20:60, 10:110] = (7, 8, 9)  # BGR
    return img


def test_keys_order_types_and_same_records_from_three_entries(frame, tmp_path):
    det = Det([{"bbox": [10.9, 20.2, 110.7, 60.99], "score": 0.29, "class": "license_plate"}])
    r1 = vantoria_anpr.vantoria_anpr_from_cv2(det, Reader(), frame)
    assert list(r1) == ["results", "ltrb_proc_sec", "ocr_proc_sec"]
    plate = r1["results"][0]
    assert list(plate) == ["ocr", "ocr_conf", "ltrb", "ltrb_conf"]
    assert plate["ltrb"] == [10, 20, 110, 60] and all(type(v) is int for v in plate["ltrb"])
    assert plate["ltrb_conf"] == 28
    assert plate["ocr"] == "P100x40" and plate["ocr_conf"] == 7  # crop handed over in frame order

    path = tmp_path / "plate.png"
    Image.fromarray(frame[:, :, ::-1]).save(path)
    r2 = vantoria_anpr.vantoria_anpr_from_pil(det, Reader(), Image.open(path))
    r3 = vantoria_anpr.vantoria_anpr_from_image_file(det, Reader(), str(path))
    assert r1["results"] == r2["results"] == r3["results"]


@pytest.mark.parametrize("call, expect_ocr", [
    (lambda d, r, img, c: vantoria_anpr.vantoria_anpr_from_cv2(d, img), ""),
    (lambda d, r, img, c: vantoria_anpr.vantoria_anpr_from_cv2(d, None, img), ""),
    (lambda d, r, img, c: vantoria_anpr.vantoria_anpr_from_cv2(d, r, img), "P100x40"),
])
def test_argument_forms(frame, call, expect_ocr):
    det = Det([{"box": [10, 20, 110, 60], "score": 0.87}])
    out = call(det, Reader(), frame, None)
    assert out["results"][0]["ocr"] == expect_ocr
    assert out["results"][0]["ltrb_conf"] == 87
    if expect_ocr == "":
        assert out["results"][0]["ocr_conf"] == 0.0 and isinstance(out["results"][0]["ocr_conf"], float)


def test_reader_only_and_odd_arguments(frame):
    out = vantoria_anpr.vantoria_anpr_from_cv2(Reader(), frame, None, "ignored")
    assert out["results"][0]["ltrb"] == [0, 0, 200, 100] and out["results"][0]["ltrb_conf"] == 100
    assert out["ltrb_proc_sec"] == 0.0
    with pytest.raises(TypeError, match="First arg must be a detector or OCR model"):
        vantoria_anpr.vantoria_anpr_from_cv2(object(), frame)
    with pytest.raises(TypeError):
        vantoria_anpr.vantoria_anpr_from_cv2()
    # a detector alone: it receives None and finds nothing
    det = Det([{"bbox": [0, 0, 5, 5], "score": 1}])
    assert vantoria_anpr.vantoria_anpr_from_cv2(det)["results"] == []
    assert det.seen == [None]
    # a detector and an image object (not an array): the object is taken as the reader
    det = Det([{"bbox": [0, 0, 5, 5], "score": 1}])
    assert vantoria_anpr.vantoria_anpr_from_cv2(det, Image.new("RGB", (4, 4)))["results"] == []


def test_file_entry_failures(frame):
    det = Det([])
    # The file and the cause follow the fixed text.
    with pytest.raises(ValueError, match="^Failed to load image '/no/such/file.jpg': .*No such file or directory$"):
        vantoria_anpr.vantoria_anpr_from_image_file(det, Reader(), "/no/such/file.jpg")
    with pytest.raises(ValueError, match="^Failed to load image"):
        vantoria_anpr.vantoria_anpr_from_image_file(det, 12345)


def test_batch_reader(frame):
    det = Det([{"bbox": [0, 0, 10, 10], "score": 0.5}, {"bbox": [20, 20, 40, 40], "score": 0.6}])
    out = vantoria_anpr.vantoria_anpr_from_cv2(det, ReaderV14Batch(), frame)
    assert [p["ocr"] for p in out["results"]] == ["B0", "B1"]
    with pytest.raises(IndexError):
        vantoria_anpr.vantoria_anpr_from_cv2(det, ReaderV14Batch(n=3), frame)


def test_enrichment_adds_keys_in_order_and_errors_become_text(frame):
    det = Det([{"bbox": [10, 20, 110, 60], "score": 0.9}])
    out = vantoria_anpr.vantoria_anpr_from_cv2(det, Reader(), frame, Client())
    assert list(out["results"][0]) == ["ocr", "ocr_conf", "ltrb", "ltrb_conf"] + MMC_KEYS
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec", "mmc_model_sec", "mmc_request_id"]

    client = Client(ValueError("Invalid image"))
    out = vantoria_anpr.vantoria_anpr_from_cv2(det, Reader(), frame, client)
    assert out["mmc_error"] == "ValueError: Invalid image"
    assert client.calls[0] == [{"ocr": "P100x40", "ltrb": [0.05, 0.2, 0.55, 0.6]}]
    assert vantoria_anpr.vantoria_anpr_from_cv2(det, Reader(), frame, Client(RuntimeError("down")))["mmc_error"] == "down"
    assert vantoria_anpr.vantoria_anpr_from_cv2(det, Reader(), frame, Client(KeyError("x")))["mmc_error"] == "KeyError: 'x'"

    empty = Client()
    vantoria_anpr.vantoria_anpr_from_cv2(Det([]), Reader(), frame, empty)
    assert empty.calls == []


def test_enrich_mmc_changes_records_in_place(frame):
    results = [{"ocr": "", "ocr_conf": 0.0, "ltrb": [1, 1, 3, 3], "ltrb_conf": 90}]
    output = {"results": results, "ltrb_proc_sec": 0.0, "ocr_proc_sec": 0.0}

    class PlateClient:
        def enrich(self, img, items):
            return {"results": [{"mmc_plate": "AB123", "mmc_plate_conf": 0.9549}], "mmc_calls_today": 3}

    sdk._enrich_mmc(PlateClient(), frame, results, output)
    assert output["results"] is results
    assert results[0]["ocr"] == "AB123" and results[0]["ocr_conf"] == 95.5
    assert output["mmc_calls_today"] == 3
