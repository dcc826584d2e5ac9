"""Checks of the plate generator's labels (run by smoke.sh; needs the fonts in README.md)."""
import os

import numpy as np
import pytest

import plategen as g

FONTS = "/usr/share/fonts"


@pytest.mark.parametrize("path, o_like_zero", [
    ("opentype/bebas-neue/BebasNeue-Bold.otf", True),
    ("truetype/opendin/OSP-DIN.ttf", True),
    ("truetype/roadgeek/RG2014C.ttf", True),
    ("truetype/roadgeek/RG2014B.ttf", True),
    ("opentype/b612/B612Mono-Bold.otf", False),
    ("truetype/dejavu/DejaVuSans-Bold.ttf", False),
    ("truetype/liberation/LiberationMono-Bold.ttf", False),
])
def test_fonts_that_draw_o_like_zero_are_found(path, o_like_zero):
    path = os.path.join(FONTS, path)
    if path not in g.LATIN_FONTS:
        pytest.skip("font not installed")
    assert (path in g.O_LIKE_ZERO_FONTS) == o_like_zero


def _plates(monkeypatch, seed, n):
    """Labels of n plates, and every (text, font) drawn on them."""
    drawn = []
    paste = g._paste_text

    def record(plate, rng, text, fpath, *args, **kw):
        drawn.append((text, fpath))
        return paste(plate, rng, text, fpath, *args, **kw)

    monkeypatch.setattr(g, "_paste_text", record)
    rng = np.random.default_rng(seed)
    labels = [g.render_plate(rng)[1] for _ in range(n)]
    return labels, list(drawn), rng.random()


def test_no_label_letter_o_is_drawn_in_a_font_that_draws_it_like_zero(monkeypatch):
    if not g.O_LIKE_ZERO_FONTS:
        pytest.skip("no such font installed")
    labels, drawn, _ = _plates(monkeypatch, 5, 400)
    in_labels = "".join(labels)
    with_o = [(t, f) for t, f in drawn if "O" in g.clean(t) and g.clean(t) in in_labels]
    assert len(with_o) > 20
    assert not [(t, f) for t, f in with_o if f in g.O_LIKE_ZERO_FONTS]


def test_changing_the_font_leaves_the_seeded_stream_as_it_was(monkeypatch):
    fixed = _plates(monkeypatch, 9, 150)
    any_o_like_zero = bool(g.O_LIKE_ZERO_FONTS)
    monkeypatch.setattr(g, "O_LIKE_ZERO_FONTS", frozenset())
    unfixed = _plates(monkeypatch, 9, 150)
    assert fixed[0] == unfixed[0]
    assert fixed[2] == unfixed[2]
    if any_o_like_zero:
        assert fixed[1] != unfixed[1]
