import pytest

import vantoria_anpr
from vantoria_anpr import region_names
from vantoria_anpr.vantoria_anpr_r_v17 import REGION_MAPPING

INTERNAL = {"kr": "korea", "eup": "euplus", "na": "na", "cn": "china", "jp": "japan", "univ": "univ"}


def refusal(word):
    return (
        "Unsupported region '%s'. Use a 2-letter country code (de, kr, us...), country name (germany, korea...), "
        "or region (eu, na, kr, cn, jp, univ)." % word
    )


def test_tables():
    aliases = region_names._ALIAS_TO_API_REGION
    assert len(aliases) == 146
    assert list(region_names._API_TO_INTERNAL_REGION.items()) == list(INTERNAL.items())
    assert set(aliases) <= set(REGION_MAPPING)
    assert len(REGION_MAPPING) == 215 and len(set(REGION_MAPPING.values())) == 95
    assert list(REGION_MAPPING)[:2] == ["eup", "euplus"] and REGION_MAPPING["sa_group"] == "southamerica"


def test_every_alias():
    for alias, code in region_names._ALIAS_TO_API_REGION.items():
        for word in (alias, " %s " % alias.upper(), alias[:1] + "_" + alias[1:]):
            assert region_names.normalize_region_alias(word) == code
            assert vantoria_anpr.to_api_region(word) == code
            assert vantoria_anpr.to_internal_region(word) == INTERNAL[code]


@pytest.mark.parametrize(
    "word, api, internal",
    [
        (None, "univ", "univ"),
        (" DE ", "eup", "euplus"),
        ("Germany", "eup", "euplus"),
        ("Korea_Republic", "kr", "korea"),
        ("USA", "na", "na"),
        ("morocco", "eup", "euplus"),
        ("europeplus", "eup", "euplus"),
    ],
)
def test_examples(word, api, internal):
    assert region_names.to_api_region(word) == api
    assert region_names.to_internal_region(word) == internal


@pytest.mark.parametrize("word", ["cz", "hk", "sa", "southamerica", "Europe+", "", "  Atlantis_X ", 123])
def test_refusals_quote_the_word_as_passed(word):
    for fn in (region_names.normalize_region_alias, region_names.to_api_region, region_names.to_internal_region):
        with pytest.raises(ValueError) as info:
            fn(word)
        assert str(info.value) == refusal(word)


def test_one_argument():
    with pytest.raises(TypeError):
        region_names.to_api_region()
    with pytest.raises(TypeError):
        region_names.to_api_region("de", "us")
