"""Checks of the training helpers (run by smoke.sh)."""
import pytest
import torch
from torch import nn

import common


def test_weight_average_mixes_floats_copies_counts_and_resumes():
    net = nn.Sequential(nn.Linear(2, 2), nn.BatchNorm1d(2))
    avg = common.WeightAverage(net, decay=0.5)
    start = {k: v.clone() for k, v in net.state_dict().items()}
    with torch.no_grad():
        for p in net.parameters():
            p.add_(1.0)
        net[1].num_batches_tracked += 7
    for _ in range(2):  # early updates use a shorter memory than the decay asks for
        avg.update(net)
    d1, d2 = min(0.5, 2 / 11), min(0.5, 3 / 12)
    got = avg.net.state_dict()
    w0 = start["0.weight"]
    # after two updates towards w0 + 1 the average has moved 1 - d1 * d2 of the way
    assert torch.allclose(got["0.weight"], w0 + 1 - d1 * d2)
    assert got["1.num_batches_tracked"].item() == 7
    assert not any(p.requires_grad for p in avg.net.parameters())
    assert all(p.requires_grad for p in net.parameters())  # the trained network is untouched

    again = common.WeightAverage(net, decay=0.5, state=avg.state())
    assert again.updates == 2
    assert all(torch.equal(a, b) for a, b in zip(again.net.state_dict().values(), got.values()))


def test_average_states_means_floats_keeps_counts_and_refuses_other_networks():
    a = nn.Sequential(nn.Linear(2, 2), nn.BatchNorm1d(2))
    b = nn.Sequential(nn.Linear(2, 2), nn.BatchNorm1d(2))
    b[1].num_batches_tracked += 5
    sa, sb = a.state_dict(), b.state_dict()
    got = common.average_states([sa, sb])
    assert list(got) == list(sa)
    assert torch.allclose(got["0.weight"], (sa["0.weight"] + sb["0.weight"]) / 2)
    assert torch.allclose(got["1.running_var"], (sa["1.running_var"] + sb["1.running_var"]) / 2)
    assert got["1.num_batches_tracked"].item() == 0
    a.load_state_dict(got)  # a checkpoint the same network loads

    wider = nn.Sequential(nn.Linear(2, 3), nn.BatchNorm1d(3)).state_dict()
    with pytest.raises(ValueError):
        common.average_states([sa, wider])
