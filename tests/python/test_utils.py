import numpy as np
import pytest

import vantoria_anpr
import vantoria_anpr.utils as u


def test_nms_keeps_highest_and_drops_overlaps():
    boxes = np.array([[0, 0, 10, 10], [1, 1, 10, 10], [20, 20, 30, 30]], np.float32)
    keep = u.nms(boxes, np.array([0.9, 0.8, 0.7], np.float32), 0.5)
    assert keep.dtype == np.int64 and keep.ndim == 1
    assert keep.tolist() == [0, 2]


def test_nms_refuses_bad_shapes():
    with pytest.raises(ValueError):
        u.nms(np.zeros((2, 3), np.float32), np.zeros(2, np.float32), 0.5)


def test_compute_iou():
    assert u.compute_iou(np.array([0, 0, 2, 2]), np.array([1, 0, 3, 2])) == pytest.approx(1 / 3)


def test_version_is_text():
    assert vantoria_anpr.__version__.count(".") == 2
