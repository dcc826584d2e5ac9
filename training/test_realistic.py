"""Checks of the photograph-like data and of shrinking a reader (run by smoke.sh)."""
import numpy as np
import torch

import plategen as g
import realistic
from models import CHARS, ReaderNet, fit_into


def test_shrink_keeps_the_channels_with_the_largest_batch_norm_scales():
    torch.manual_seed(0)
    big, small = ReaderNet(1.0, 32, (32, 64)), ReaderNet(0.5, 16, (32, 64))
    st = big.state_dict()
    first = st["cnn.0.1.weight"]                      # 32 channels, 16 kept
    first.copy_(torch.linspace(0.1, 1.0, 32).flip(0))  # the first 16 are the largest
    first[20] = 5.0                                   # ... but one late channel beats them all
    fit_into(small, st)
    kept = sorted(list(range(15)) + [20])
    got = small.state_dict()
    assert torch.equal(got["cnn.0.0.weight"], st["cnn.0.0.weight"][kept])
    rows = torch.sort(torch.topk(st["cnn.1.1.weight"].abs(), 24).indices).values
    assert torch.equal(got["cnn.1.0.weight"], st["cnn.1.0.weight"][rows][:, kept])
    assert got["fc.weight"].shape == (st["fc.weight"].shape[0], 16, 1)


def test_shrink_into_the_same_width_computes_the_same_function():
    torch.manual_seed(1)
    a, b = ReaderNet(0.5, 16, (32, 64)).eval(), ReaderNet(0.5, 16, (32, 64)).eval()
    fit_into(b, a.state_dict())
    x = torch.rand(2, 3, 32, 64)
    assert torch.allclose(a(x), b(x))


def test_reader_crops_have_labels_the_reader_can_learn():
    rng = np.random.default_rng(7)
    for i in range(40):
        img, label = realistic.reader_sample(rng, i / 40, 192, 48)
        assert img.shape == (48, 192, 3) and label and set(label) <= set(CHARS)
        img, label = realistic.non_plate_sample(rng, i / 40, 192, 48)
        assert img.shape == (48, 192, 3) and label == ""


def test_emblem_plates_leave_the_emblem_out_of_the_label():
    rng = np.random.default_rng(3)
    for _ in range(20):
        _, label = realistic.emblem_plate(rng)
        assert 4 <= len(label) <= 8 and set(label) <= set(g.LETTERS + g.DIGITS)


def test_car_scenes_box_plates_inside_the_image_and_close_ups_occur():
    rng = np.random.default_rng(5)
    widest = 0.0
    for i in range(30):
        img, boxes, ignored = realistic.car_scene(rng, i / 30)
        H, W = img.shape[:2]
        for x0, y0, x1, y1 in boxes:
            assert 0 <= x0 < x1 <= W and 0 <= y0 < y1 <= H
            widest = max(widest, (x1 - x0) / W)
    assert widest > 0.25


def test_photographs_change_backgrounds_only_once_enabled():
    saved, frac = list(g.PHOTOS), g.PHOTO_FRAC
    try:
        g.PHOTOS[:] = []
        before = g.background(np.random.default_rng(9), 64, 32)
        g.PHOTOS[:] = [np.full((100, 200, 3), 77, np.uint8)]
        g.PHOTO_FRAC = 1.0
        photo = g.background(np.random.default_rng(9), 64, 32)
        g.PHOTOS[:] = []
        after = g.background(np.random.default_rng(9), 64, 32)
    finally:
        g.PHOTOS[:] = saved
        g.PHOTO_FRAC = frac
    assert (photo == 77).all()
    assert np.array_equal(before, after)


def test_a_tilted_scene_boxes_what_the_plate_became():
    rng = np.random.default_rng(11)
    for strength in (0.0, 0.08, 0.15):
        img = np.zeros((240, 320, 3), np.uint8)
        img[100:130, 120:220] = 255                       # the plate
        img[5:20, 5:40] = 255                             # a plate the tilt may push out
        out, boxes, ignored = realistic._tilt(rng, img, [[120, 100, 220, 130]], [[5, 5, 40, 20]], strength)
        ys, xs = np.nonzero(out[..., 0] > 127)
        plate = (ys > 60) & (xs > 80)                     # the plate's pixels, not the corner's
        x0, y0, x1, y1 = boxes[0]
        assert len(boxes) == 1
        assert abs(x0 - xs[plate].min()) <= 1.5 and abs(x1 - (xs[plate].max() + 1)) <= 1.5
        assert abs(y0 - ys[plate].min()) <= 1.5 and abs(y1 - (ys[plate].max() + 1)) <= 1.5
        for bx0, by0, bx1, by1 in ignored:
            assert 0 <= bx0 < bx1 <= 320 and 0 <= by0 < by1 <= 240


def test_lit_cars_keep_the_scene_outside_the_car():
    rng = np.random.default_rng(4)
    saved = realistic.CAR_TEXTURE[0]
    realistic.CAR_TEXTURE[0] = True
    try:
        for _ in range(5):
            img = np.full((200, 300, 3), 90, np.uint8)
            boxes, placed = [], []
            realistic.draw_car(rng, img, 150, 100, 120, 0.5, boxes, placed, with_plate=False)
            outside = np.ones((200, 300), bool)
            outside[20:180, 80:220] = False               # the car fits in here
            assert (img[outside] == 90).all()
    finally:
        realistic.CAR_TEXTURE[0] = saved
