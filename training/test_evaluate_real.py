"""Checks of the measurement on real photographs (run by smoke.sh)."""
import numpy as np
import pytest

import evaluate_real as ev
from train_detector import iou_matrix


@pytest.mark.parametrize("read, truth, same", [
    ("AB0123", "ABO123", True),    # O and 0 count as one
    ("0X65AWD", "OX65AWD", True),
    ("PUI8BES", "PU18BES", False),  # I and 1 do not
    ("ALR48", "ALR486", False),
    ("", "", True),
])
def test_texts_compare_with_o_and_zero_equal(read, truth, same):
    assert ev.same_text(read, truth) == same


def test_crops_are_clipped_to_the_image_and_empty_boxes_give_none():
    img = np.arange(20 * 30 * 3, dtype=np.uint8).reshape(20, 30, 3)
    assert ev.crop(img, [-5.7, 2.2, 10.9, 40]).shape == (18, 10, 3)
    assert ev.crop(img, [10, 5, 10, 9]) is None
    assert ev.crop(img, [31, 0, 40, 5]) is None


def test_non_plate_boxes_are_plate_shaped_and_touch_no_plate():
    rng = np.random.default_rng(1)
    img = np.zeros((416, 416, 3), np.uint8)
    plates = [[100, 150, 300, 220], [20, 20, 80, 40]]
    boxes = ev.non_plate_boxes(rng, img, plates, 50)
    assert len(boxes) == 50
    assert iou_matrix(boxes, plates).max() == 0
    for x0, y0, x1, y1 in boxes:
        assert 0 <= x0 and x1 <= 416 and 0 <= y0 and y1 <= 416 and 2.0 <= (x1 - x0) / (y1 - y0) <= 5.0


def test_only_non_empty_readings_count_as_confident():
    assert ev.confident_share([("A", 96), ("", 100), ("AB", 49), ("X", 50)]) == 0.5
