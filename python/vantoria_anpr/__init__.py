"""Vantoria ANPR: number-plate recognition."""

from ._version import __version__
from . import utils
from .vantoria_anpr_p import *  # noqa: F401,F403  (the nine download functions)
from .vantoria_anpr_r_v17 import vt_anpr_ocr_v17
from .vantoria_anpr_r_wrapper import vt_anpr_ocr
from .region_names import to_api_region, to_internal_region

__all__ = ["__version__", "vt_anpr_ocr_v17", "vt_anpr_ocr", "to_internal_region", "to_api_region"]
