"""Checks of the detector's targets and box loss (run by smoke.sh)."""
import numpy as np
import pytest
import torch

from models import DetectorExport, DetectorNet, decode_det_map, suppress_inside
from train_detector import det_loss, giou, load_init, make_targets, rows_to_boxes

SIZE = 64


@pytest.mark.parametrize("a, b, expected", [
    ((0, 0, 2, 2), (0, 0, 2, 2), 1.0),               # the same box
    ((0, 0, 2, 2), (1, 0, 2, 2), 1 / 3),              # half overlap: IoU 2/6, hull = union
    ((0, 0, 2, 2), (4, 0, 2, 2), -1 / 3),             # apart: IoU 0, hull 12, union 8
])
def test_giou(a, b, expected):
    got = giou(torch.tensor([a], dtype=torch.float32), torch.tensor([b], dtype=torch.float32))
    assert got.item() == pytest.approx(expected, abs=1e-6)


def exact_output(box, stride=8):
    """Raw detector output whose decoded box is exactly `box` (fractions), at its centre cell."""
    heat, reg, mask, ign = make_targets([[box]], SIZE, [[]], stride)
    out = torch.full((1, 5, SIZE // stride, SIZE // stride), -9.0)
    out[:, 0] = torch.where(heat[0] >= 1, 9.0, -9.0)
    out[:, 1:3] = torch.logit(reg[:, 0:2].clamp(1e-6, 1 - 1e-6))
    out[:, 3:5] = reg[:, 2:4]
    return out, (heat, reg, mask, ign)


@pytest.mark.parametrize("stride", [8, 4])
@pytest.mark.parametrize("box", [(0.30, 0.40, 0.55, 0.47), (0.1, 0.1, 0.9, 0.35)])
def test_box_loss_is_nil_only_where_the_decoded_box_is_the_plate(box, stride):
    out, targets = exact_output(box, stride)
    decoded, _ = rows_to_boxes(decode_det_map(out, SIZE)[0].numpy())
    np.testing.assert_allclose(decoded[0], box, atol=1e-4)
    _, _, plain = det_loss(out, *targets, stride=stride)
    _, _, with_iou = det_loss(out, *targets, iou_weight=2.0, stride=stride)
    assert with_iou == pytest.approx(plain, abs=1e-4)
    shifted = out.clone()
    shifted[:, 2] += 0.5
    assert (det_loss(shifted, *targets, iou_weight=2.0, stride=stride)[2]
            > det_loss(shifted, *targets, stride=stride)[2] + 1e-3)


def test_a_graph_that_enlarges_its_input_reports_boxes_as_fractions_of_its_own_input():
    box = (0.30, 0.40, 0.55, 0.47)
    out, _ = exact_output(box)  # the map of a SIZE x SIZE image

    class Fixed(torch.nn.Module):
        def forward(self, x):
            assert x.shape[-1] == SIZE  # the graph enlarged the small input first
            return out

    rows = DetectorExport(Fixed(), run_size=SIZE)(torch.rand(1, 3, SIZE // 2, SIZE // 2))
    decoded, _ = rows_to_boxes(rows[0].numpy())
    np.testing.assert_allclose(decoded[0], box, atol=1e-4)


def test_iou_term_is_the_generalised_iou_of_the_decoded_box():
    def extra_and_expected(box):
        out, targets = exact_output(box)
        out[:, 2] += 0.3  # the same shift of the centre, in cells
        out[:, 3] += 0.2
        extra = det_loss(out, *targets, iou_weight=1.0)[2] - det_loss(out, *targets)[2]
        decoded, _ = rows_to_boxes(decode_det_map(out, SIZE)[0].numpy())
        as_cwh = lambda b: torch.tensor([[(b[0] + b[2]) / 2, (b[1] + b[3]) / 2, b[2] - b[0], b[3] - b[1]]])
        return extra, 1 - giou(as_cwh(decoded[0]), as_cwh(box)).item()
    small, large = extra_and_expected((0.40, 0.40, 0.60, 0.44)), extra_and_expected((0.2, 0.2, 0.8, 0.5))
    assert small[0] == pytest.approx(small[1], abs=1e-4)
    assert large[0] == pytest.approx(large[1], abs=1e-4)
    assert small[0] > 2 * large[0]  # the same shift costs more on a small plate


def test_stride_4_net_starts_from_stride_8_weights_and_refuses_others():
    eight = DetectorNet(8)
    four = DetectorNet(4)
    load_init(four, {"model": eight.state_dict()})
    assert torch.equal(four.head[1].weight, eight.head[1].weight)
    x = torch.rand(1, 3, SIZE, SIZE)
    assert four.eval()(x).shape[-1] == 2 * eight.eval()(x).shape[-1]
    again = DetectorNet.from_state(four.state_dict())
    assert again.stride == 4 and torch.equal(again.eval()(x), four(x))
    with pytest.raises(SystemExit):  # a stride-4 start does not fit a stride-8 net
        load_init(DetectorNet(8), {"model": four.state_dict()})
    partial = {k: v for k, v in eight.state_dict().items() if not k.startswith("head.")}
    with pytest.raises(SystemExit):
        load_init(DetectorNet(4), {"model": partial})


# rows (cx, cy, w, h, score): a first peak at row 0, a second at row 3, the other cells no peaks
@pytest.mark.parametrize("first, second, scores_after", [
    # higher, same size, holds the first's centre: the first goes
    ((0.5, 0.5, 0.4, 0.1, 0.5), (0.55, 0.5, 0.4, 0.1, 0.8), (0.0, 0.8)),
    # lower, inside the first's box: the second goes
    ((0.5, 0.5, 0.4, 0.1, 0.5), (0.55, 0.5, 0.4, 0.1, 0.3), (0.5, 0.0)),
    # much smaller than the box around it: another plate
    ((0.5, 0.5, 0.4, 0.1, 0.5), (0.52, 0.5, 0.1, 0.05, 0.3), (0.5, 0.3)),
    # centre outside the first's box
    ((0.5, 0.5, 0.4, 0.1, 0.5), (0.9, 0.5, 0.4, 0.1, 0.3), (0.5, 0.3)),
    # a cell that is no peak suppresses nothing
    ((0.5, 0.5, 0.4, 0.1, 0.0), (0.55, 0.5, 0.4, 0.1, 0.3), (0.0, 0.3)),
])
def test_suppress_inside_drops_only_a_lower_peak_of_about_the_same_size(first, second, scores_after):
    rows = torch.zeros(1, 6, 5)
    rows[0, 0], rows[0, 3] = torch.tensor(first), torch.tensor(second)
    got = suppress_inside(rows)
    assert torch.equal(got[..., :4], rows[..., :4])  # rows keep their place and their boxes
    assert got[0, [0, 3], 4].tolist() == pytest.approx(list(scores_after))
    assert got[0, [1, 2, 4, 5], 4].tolist() == [0.0] * 4
