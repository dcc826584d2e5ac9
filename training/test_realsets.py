"""Checks of the real photographs' split and of how the detector trains on them (run by smoke.sh).
The photographs here are drawn by the tests; no real data is read."""
import json

import numpy as np
import pytest
import torch
from PIL import Image

import realsets
from train_detector import RealPhotos, one_box_threshold, trimmed


def write_set(root, name, rows, img=None):
    d = root / name
    (d / "images").mkdir(parents=True)
    with open(d / "labels.jsonl", "w") as f:
        for r in rows:
            if img is not None:
                Image.fromarray(img).save(d / r["file"])
            f.write(json.dumps(r) + "\n")


def row(i, prefix, **extra):
    return dict({"file": f"images/{prefix}_{i:04d}.jpg", "width": 200, "height": 100,
                 "boxes": [[50, 40, 90, 60]], "texts": None}, **extra)


@pytest.fixture
def fake_root(tmp_path):
    write_set(tmp_path, "openimages-plates", [row(i, "oi") for i in range(300)])
    write_set(tmp_path, "web-car-plates", [row(i, "web") for i in range(300)])
    # four drives, a frame every 3 seconds
    write_set(tmp_path, "ro-dashcam-plates",
              [row(i, "ro", video=f"drive{i % 4}", second=3 * (i // 4)) for i in range(400)])
    write_set(tmp_path, "car-plates-voc", [row(i, "voc") for i in range(50)])
    return str(tmp_path)


def test_the_split_is_reproducible_disjoint_and_keeps_dash_camera_minutes_together(fake_root):
    train, val = realsets.rows("train", fake_root), realsets.rows("val", fake_root)
    assert realsets.rows("val", fake_root) == val
    names = lambda rs: {(r["set"], r["file"]) for r in rs}
    assert not names(train) & names(val)
    assert len(train) + len(val) == 1000  # the measurement set is never listed
    assert {r["set"] for r in train + val} == set(realsets.SETS)
    assert 0.08 < len(val) / 1000 < 0.22
    minute = {}
    for r in train + val:
        if r["set"] == "ro-dashcam-plates":
            i = int(r["file"][-8:-4])
            minute.setdefault((i % 4, 3 * (i // 4) // 60), set()).add(r in val)
    assert all(len(s) == 1 for s in minute.values())
    assert any(True in s for s in minute.values()) and any(False in s for s in minute.values())


def test_a_drawn_photograph_keeps_its_plate_inside_the_boxes(tmp_path):
    img = np.zeros((100, 200, 3), np.uint8)
    img[40:60, 50:90] = 255  # the plate: [50, 40, 90, 60]
    write_set(tmp_path, "web-car-plates", [row(0, "web")], img)
    photos = RealPhotos("all", str(tmp_path))
    rng = np.random.default_rng(3)
    flips_seen = set()
    for _ in range(40):
        x, boxes, ignored = photos.sample(rng, 64)
        grey = x.mean(2)
        # the plate's pixels, when the window shows any of it
        bright = grey > (grey.min() + grey.max()) / 2 if np.ptp(grey) > 60 else np.zeros(grey.shape, bool)
        mask = np.zeros(bright.shape, bool)
        for x0, y0, x1, y1 in boxes + ignored:
            mask[int(y0 * 64):int(np.ceil(y1 * 64)), int(x0 * 64):int(np.ceil(x1 * 64))] = True
        for x0, y0, x1, y1 in boxes:
            flips_seen.add((x0 + x1) / 2 > 0.5)
            inner = x[int(y0 * 64) + 1:int(y1 * 64) - 1, int(x0 * 64) + 1:int(x1 * 64) - 1]
            assert inner.mean() > x.mean() + 20
        # no bright plate pixel lies outside every box (a one-pixel rim for the resize)
        assert (bright & ~mask).sum() <= 2 * (mask.sum() ** 0.5) + 4
    assert flips_seen == {True, False}


def test_trimming_leaves_out_the_worst_real_boxes_only():
    mask = torch.zeros(2, 4, 4)
    mask[0, 0, :4] = 1  # four plates in a real photograph
    mask[1, 1, :2] = 1  # two in a drawn scene
    loss = torch.zeros(2, 4, 4)
    loss[0, 0] = torch.tensor([0.1, 5.0, 0.2, 0.3])
    loss[1, 1, :2] = torch.tensor([9.0, 8.0])
    real = torch.tensor([True, False])
    got = trimmed(mask, loss, real, 0.25)
    assert got[0, 0].tolist() == [1, 0, 1, 1]
    assert torch.equal(got[1], mask[1])
    assert torch.equal(trimmed(mask, loss, real, 0.0), mask)
    assert torch.equal(trimmed(mask, loss, torch.tensor([False, False]), 0.5), mask)


@pytest.mark.parametrize("boxes_per_single, expected", [
    ([3.0, 2.0, 1.2, 0.9, 0.5], 0.4),  # the first threshold at one box or fewer
    ([1.0, 0.8, 0.5, 0.2, 0.1], 0.1),
    ([5.0, 4.0, 3.0, 2.0, 1.5], 0.5),  # never reached: the highest
])
def test_one_box_threshold(boxes_per_single, expected):
    grid = np.array([0.1, 0.2, 0.3, 0.4, 0.5])
    sweep = np.zeros((5, 5))
    sweep[:, 3] = 9.0  # boxes over all photographs do not count
    sweep[:, 4] = boxes_per_single
    assert one_box_threshold(sweep, grid) == expected


@pytest.mark.parametrize("readings, expected", [
    ([("AB12CDE", 90), ("AB12CDE", 60)], "AB12CDE"),
    ([("皖A12345", 90), ("皖A12345", 95)], "皖A12345"),
    ([("AB12CDE", 90), ("AB1CDE", 99)], None),     # the teachers differ
    ([("BMW", 99), ("BMW", 99)], None),             # a badge, not a registration
    ([("PRIVATE", 99), ("PRIVATE", 99)], None),     # no digit
    ([("123456789", 99), ("123456789", 99)], None),  # too long
    ([("", 100), ("", 100)], None),
])
def test_pseudo_labels_keep_agreed_plate_like_texts_only(readings, expected):
    import pseudo_labels
    assert pseudo_labels.agreed(readings) == expected


@pytest.mark.parametrize("readings, expected", [
    # per teacher: the box, then its looser and tighter cuts
    ([[("AB12CDE", 90), ("X", 9), ("X", 9)], [("AB12CDE", 60), ("Y", 9), ("Y", 9)]], "AB12CDE"),
    ([[("AB12CDE", 90), ("AB12CDF", 80), ("X", 9)], [("AB1CDE", 60), ("AB12CDF", 70), ("Y", 9)]], "AB12CDF"),
    # two texts read alike on different cuts: no label
    ([[("AB12CDE", 90), ("AB12CDF", 80), ("X", 9)], [("AB12CDF", 60), ("AB12CDE", 70), ("Y", 9)]], None),
    ([[("BMW", 99), ("BMW", 99), ("BMW", 99)], [("BMW", 99), ("BMW", 99), ("BMW", 99)]], None),
    # only O against 0: the letter between letters, the digit between digits
    ([[("W0RK12", 90), ("", 0), ("", 0)], [("WORK12", 90), ("", 0), ("", 0)]], "WORK12"),
    ([[("AB1O2", 90), ("", 0), ("", 0)], [("AB102", 90), ("", 0), ("", 0)]], "AB102"),
    # O against 0 and another difference: no label
    ([[("W0RK12", 90), ("", 0), ("", 0)], [("WORK13", 90), ("", 0), ("", 0)]], None),
    ([[("I23456", 90), ("", 0), ("", 0)], [("123456", 90), ("", 0), ("", 0)]], None),
])
def test_pseudo_labels_on_recut_boxes_and_o_against_zero(readings, expected):
    import pseudo_labels
    assert pseudo_labels.agreed_recut(readings) == expected
