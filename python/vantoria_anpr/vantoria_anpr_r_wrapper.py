"""Plate reader by version word; only v17 exists."""

from .vantoria_anpr_r_v17 import vt_anpr_ocr_v17  # noqa: F401  (loading fails if the reader is missing)
from ._native import vantoria_anpr_r_wrapper as _impl

vt_anpr_ocr = _impl.vt_anpr_ocr

__all__ = ["vt_anpr_ocr"]
