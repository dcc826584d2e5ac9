import numpy as np
import pytest

from compare_readers import paired


@pytest.mark.parametrize("ok, ref, expected", [
    # only-this-reader reads are b, only-the-reference reads are c
    ([1, 1, 0, 0], [1, 0, 1, 0], (1, 1, False)),
    ([1] * 10, [0] * 10, (10, 0, True)),
    ([0] * 10, [1] * 10, (0, 10, False)),
    ([1, 0], [1, 0], (0, 0, False)),
    # 9 against 3: 6 < 2 * sqrt(12), not enough
    ([1] * 9 + [0] * 3, [0] * 9 + [1] * 3, (9, 3, False)),
])
def test_paired_counts_and_sign_test(ok, ref, expected):
    assert paired(np.array(ok, bool), np.array(ref, bool)) == expected
