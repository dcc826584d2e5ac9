"""Cloud vehicle-attribute client: one JPEG of the frame and the plate list per request, and the
account's daily usage."""

from ._native import vantoria_anpr_mmc as _impl

vt_anpr_mmc = _impl.vt_anpr_mmc
_create_mmc_trusted = _impl._create_mmc_trusted

_MAX_SIDE = _impl._MAX_SIDE
_JPEG_Q_START = _impl._JPEG_Q_START
_JPEG_Q_MIN = _impl._JPEG_Q_MIN
_MAX_BYTES = _impl._MAX_BYTES
_RAW_PASS_BYTES = _impl._RAW_PASS_BYTES

__all__ = ["vt_anpr_mmc"]
