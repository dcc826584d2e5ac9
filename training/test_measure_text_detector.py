"""The text detector measurement's boxes: from its map back to the photograph's pixels."""
import numpy as np

from measure_text_detector import holds, network_input, text_boxes


def test_a_text_region_becomes_a_grown_box_in_image_pixels():
    rgb = np.zeros((310, 1000, 3), np.uint8)             # 1000 x 310 -> 640 x 198, padded to 224
    x, scale, valid = network_input(rgb, 640)
    assert x.shape == (1, 3, 224, 640) and valid == (198, 640)
    prob = np.zeros(x.shape[2:], np.float32)
    prob[50:70, 100:200] = 0.9                           # 100 x 20 map pixels
    prob[150:152, 10:40] = 0.9                           # two rows high: dropped as noise
    prob[200:220, 0:50] = 0.9                            # in the padding: not part of the image
    (box,) = text_boxes(prob, valid, scale, unclip=2.0)
    d = 100 * 20 * 2.0 / (2 * 120)                       # area * ratio / perimeter
    want = np.array([100 - d, 50 - d, 200 + d, 70 + d]) * np.array([1000 / 640, 310 / 198] * 2)
    assert np.allclose(box, want, atol=1e-6)


def test_a_plate_holds_a_text_box_over_its_characters_only():
    plate = [100, 100, 200, 140]
    cases = [([110, 110, 190, 130], True),                # the characters
             ([110, 110, 140, 130], False),               # a third of the plate's width
             ([20, 100, 140, 140], False),                # more outside the plate than inside
             ([300, 100, 400, 140], False)]               # elsewhere
    for box, want in cases:
        assert holds(plate, box) == want, box
