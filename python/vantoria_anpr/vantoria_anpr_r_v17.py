"""Plate reader: plate crops to a text and a confidence, limited to a region's characters."""

from ._native import vantoria_anpr_r_v17 as _impl

vt_anpr_ocr_v17_base = _impl.vt_anpr_ocr_v17_base
vt_anpr_ocr_v17 = _impl.vt_anpr_ocr_v17
print_ocr_v17 = _impl.print_ocr_v17
REGION_MAPPING = _impl.REGION_MAPPING
_normalize_region_token = _impl._normalize_region_token
_normalize_national_mappings = _impl._normalize_national_mappings

__all__ = ["vt_anpr_ocr_v17"]
