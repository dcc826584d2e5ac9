"""The public recognition functions with a host script's own detector, reader and client."""

import os
import pathlib
import stat
import subprocess
import sys
import tempfile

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


class Echo:
    """A reader that answers with what it was given: its mode, size and first pixel."""

    def predict(self, img):
        return ("%s %dx%d" % (img.mode, img.size[0], img.size[1]), list(img.getpixel((0, 0))))


@pytest.mark.parametrize("shape, pixel, want", [
    ((100, 200), 9, [9, 9, 9]),
    ((100, 200, 1), 9, [9, 9, 9]),
    ((100, 200, 4), (7, 8, 9, 10), [7, 8, 9]),
], ids=["grey", "one-channel", "four-channel"])
def test_grey_and_four_channel_frames_reach_callers_objects_as_rgb(shape, pixel, want):
    frame = np.zeros(shape, np.uint8)
    frame[20:60, 10:110] = pixel
    det = Det([{"bbox": [10, 20, 110, 60], "score": 0.9}])
    with_detector = vantoria_anpr.vantoria_anpr_from_cv2(det, Echo(), frame)
    assert det.seen[0] is frame
    assert [(p["ocr"], p["ocr_conf"]) for p in with_detector["results"]] == [("RGB 100x40", want)]
    reader_only = vantoria_anpr.vantoria_anpr_from_cv2(Echo(), frame[20:60, 10:110])
    assert reader_only["results"][0]["ocr"] == "RGB 100x40" and reader_only["results"][0]["ocr_conf"] == want
    assert reader_only["results"][0]["ltrb"] == [0, 0, 100, 40]

    class BatchV14:
        def predict(self, crops):
            self.crops = crops
            return [("B", 1) for _ in crops]

    batch = BatchV14()
    vantoria_anpr.vantoria_anpr_from_cv2(det, batch, frame)
    assert batch.crops[0].shape == (40, 100) + shape[2:] and np.shares_memory(batch.crops[0], frame)


def test_from_cv2_refuses_what_is_not_an_8_bit_array(frame):
    det = Det([{"bbox": [0, 0, 5, 5], "score": 1}])
    pil = Image.fromarray(frame[:, :, ::-1])
    with pytest.raises(TypeError, match="numpy array, not 'Image'"):
        vantoria_anpr.vantoria_anpr_from_cv2(det, Reader(), pil)
    with pytest.raises(TypeError, match="8-bit unsigned values, not bool"):
        vantoria_anpr.vantoria_anpr_from_cv2(det, Reader(), np.ones((10, 10, 3), bool))
    with pytest.raises(TypeError, match="numpy array, not 'list'"):
        vantoria_anpr.vantoria_anpr_from_cv2(Reader(), [[[0, 0, 0]]])
    assert det.seen == []  # refused before the detector is asked


def test_empty_crop_is_skipped_before_its_score_is_read(frame):
    det = Det([{"bbox": [5, 5, 5, 5]}, {"box": [-1, 0, 0, 10]}, {"bbox": [0, 0, 10, 10], "score": 0.5}])
    out = vantoria_anpr.vantoria_anpr_from_cv2(det, frame)
    assert [p["ltrb"] for p in out["results"]] == [[0, 0, 10, 10]]
    with pytest.raises(KeyError, match="score"):
        vantoria_anpr.vantoria_anpr_from_cv2(Det([{"bbox": [0, 0, 10, 10]}]), frame)


class Always:
    """A detector that answers the same, with or without an image."""

    def __init__(self, answer):
        self.answer = answer

    def detector(self, img):
        return self.answer


NAN = float("nan")


@pytest.mark.parametrize("answer, with_image, error, text", [
    ({"bbox": [0, 0, 5, 5], "score": 1}, True, TypeError, "the detector must answer a list"),
    ([[0, 0, 5, 5]], True, TypeError, "a detection must be a mapping"),
    ([{"score": 0.5}], True, KeyError, "box"),
    ([{"bbox": [1, 2, 3], "score": 0.5}], True, ValueError, "exactly 4 values"),
    ([{"bbox": [None, 0, 5, 5], "score": 0.5}], True, TypeError, "box must be a number, not 'NoneType'"),
    ([{"bbox": [NAN, 0, 5, 5], "score": 0.5}], True, ValueError, "cannot convert float NaN to integer"),
    ([{"bbox": [0, 0, 5, 5], "score": "high"}], True, TypeError, "score must be a number, not 'str'"),
    ([{"bbox": [0, 0, 5, 5], "score": NAN}, "later"], True, ValueError, "cannot convert float NaN"),
    ([{"bbox": [0, 0, 5, 5]}], False, TypeError, "'NoneType' object is not subscriptable"),
    ([{"bbox": [0, 0, 5]}], False, ValueError, "exactly 4 values"),
], ids=["not-a-list", "not-a-mapping", "no-box", "three-values", "none-coordinate", "nan-coordinate",
        "text-score", "first-fault-first", "no-image", "box-before-image"])
def test_host_detector_answers_are_checked_in_order(frame, answer, with_image, error, text):
    with pytest.raises(error, match=text):
        if with_image:
            vantoria_anpr.vantoria_anpr_from_cv2(Always(answer), frame)
        else:
            vantoria_anpr.vantoria_anpr_from_cv2(Always(answer))


@pytest.mark.parametrize("answer, want", [
    ((None, 5), (None, 5)),
    ((("A", 1), (1, 2)), (["A", 1], [1, 2])),
    (("AB", np.float32(0.5)), ("AB", 0.5)),
    (("AB", True), ("AB", True)),
    (("AB", 2 ** 70), ("AB", 2 ** 70)),
], ids=["none-text", "sequences", "numpy-scalar", "bool", "big-int"])
def test_host_reader_values_come_back_as_the_conversion_makes_them(frame, answer, want):
    class Fixed:
        def predict(self, img):
            return answer

    out = vantoria_anpr.vantoria_anpr_from_cv2(Det([{"bbox": [0, 0, 10, 10], "score": 1}]), Fixed(), frame)
    got = (out["results"][0]["ocr"], out["results"][0]["ocr_conf"])
    assert got == want and [type(v) for v in got] == [type(v) for v in want]


def test_false_host_text_gives_way_to_the_enrichment(frame):
    class NoText:
        def predict(self, img):
            return (None, 5)

    class PlateClient:
        def enrich(self, img, items):
            self.items = items
            return {"results": [{"mmc_plate": "XY9", "mmc_plate_conf": 0.5}]}

    client = PlateClient()
    out = vantoria_anpr.vantoria_anpr_from_cv2(Det([{"bbox": [0, 0, 10, 10], "score": 1}]), NoText(), frame, client)
    assert client.items[0]["ocr"] is None
    assert (out["results"][0]["ocr"], out["results"][0]["ocr_conf"]) == ("XY9", 50.0)
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'shape'$"):
        vantoria_anpr.vantoria_anpr_from_cv2(NoText())


def test_callers_values_pass_through(frame):
    import datetime
    from decimal import Decimal

    det = Det([{"bbox": [Decimal("10.9"), 20, 110, 60], "score": Decimal("0.87")},
               {"bbox": [0, 0, 10, 10], "score": 0.5}])

    class OddReader:
        answers = iter([(b"AB1", Decimal("97.5")), ("", 0.0)])

        def predict(self, img):
            return next(self.answers)

    when = datetime.date(2026, 12, 16)

    class DatedClient:
        def enrich(self, img, items):
            self.items = items
            return {"results": [{"mmc_seen": when}, {"mmc_plate": b"XY9", "mmc_plate_conf": 1}],
                    "mmc_request_id": when, "mmc_calls_today": 10 ** 30}

    client = DatedClient()
    out = vantoria_anpr.vantoria_anpr_from_cv2(det, OddReader(), frame, client)
    first, second = out["results"]
    assert (first["ocr"], first["ocr_conf"], first["ltrb"], first["ltrb_conf"]) == (b"AB1", Decimal("97.5"),
                                                                                    [10, 20, 110, 60], 87)
    assert first["mmc_seen"] is when and client.items[0]["ocr"] == b"AB1"
    # an integer confidence from the enrichment stays an integer
    assert second["ocr"] == b"XY9" and second["ocr_conf"] == 100 and type(second["ocr_conf"]) is int
    assert out["mmc_request_id"] is when and out["mmc_calls_today"] == 10 ** 30
    assert "mmc_error" not in out


@pytest.mark.parametrize("conf, want", [(1, 100), (True, 100), (0.87, 87.0), (0.9549, 95.5)])
def test_confidence_taken_from_the_enrichment_keeps_its_kind(frame, conf, want):
    class PlateClient:
        def enrich(self, img, items):
            return {"results": [{"mmc_plate": "AB123", "mmc_plate_conf": conf}]}

    out = vantoria_anpr.vantoria_anpr_from_cv2(Det([{"bbox": [0, 0, 10, 10], "score": 1}]), frame, PlateClient())
    assert out["results"][0]["ocr_conf"] == want and type(out["results"][0]["ocr_conf"]) is type(want)


def test_file_entry_takes_what_the_imaging_library_opens(frame, tmp_path):
    import pathlib

    path = tmp_path / "plate.png"
    Image.fromarray(frame[:, :, ::-1]).save(path)
    det = Det([{"bbox": [10, 20, 110, 60], "score": 0.9}])
    want = vantoria_anpr.vantoria_anpr_from_image_file(det, Reader(), str(path))["results"]
    with open(path, "rb") as opened:
        for source in (pathlib.Path(path), os.fsencode(str(path)), opened):
            assert vantoria_anpr.vantoria_anpr_from_image_file(det, Reader(), source)["results"] == want
    gif = tmp_path / "plate.gif"
    Image.fromarray(frame[:, :, ::-1]).save(gif)
    with pytest.raises(ValueError, match="^Failed to load image: unsupported format \\(GIF\\)$"):
        vantoria_anpr.vantoria_anpr_from_image_file(det, Reader(), gif)
    with pytest.raises(ValueError, match="^Failed to load image: embedded null byte$"):
        vantoria_anpr.vantoria_anpr_from_image_file(det, Reader(), str(path) + "\0.jpg")


def _reachable_by_others(folder):
    """Whether a user of no group of ours can enter folder (every folder above it searchable)."""
    folder = pathlib.Path(folder).resolve()
    return all(d.stat().st_mode & stat.S_IXOTH for d in (folder, *folder.parents))


def test_data_home_without_a_home_folder():
    if os.geteuid() != 0:
        pytest.skip("needs a user id without a password entry")
    if not _reachable_by_others(pathlib.Path(vantoria_anpr.__file__).parent):
        pytest.skip("the build folder is private to its owner, so another user cannot import the package")
    script = ("import vantoria_anpr\n"
              "from vantoria_anpr import vantoria_anpr_server_config as c, vantoria_anpr_mmc_local as l\n"
              "print(l._MODEL_DIR, l._BIN_DIR)\n"
              "try:\n    print(c.get_anpr_home())\nexcept RuntimeError as e:\n    print('RuntimeError', e)\n"
              "try:\n    l.ensure_models(allow_download=False)\nexcept RuntimeError as e:\n    print('RuntimeError', e)\n")
    env = {k: v for k, v in os.environ.items() if k not in ("HOME", "VANTORIA_ANPR_HOME")}
    cwd = tempfile.mkdtemp()
    os.chmod(cwd, 0o777)
    run = lambda extra: subprocess.run(  # noqa: E731
        [sys.executable, "-c", script], env=dict(env, **extra), cwd=cwd, capture_output=True, text=True,
        timeout=60, user=54321, group=54321)
    missing = "RuntimeError Could not determine home directory."
    done = run({})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["None None", missing, missing]
    done = run({"VANTORIA_ANPR_HOME": "/nowhere/h"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1] == "/nowhere/h"
    assert os.listdir(cwd) == []  # no folder named "~"
    os.rmdir(cwd)
