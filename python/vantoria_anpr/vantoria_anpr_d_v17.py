"""Plate detector: the factory vt_anpr_detector_v17, its classes and HAS_TENSORRT."""

from . import utils as _utils  # noqa: F401  (the suppression step the detector relies on)
from ._native import vantoria_anpr_d_v17 as _impl

vt_anpr_detector_v17 = _impl.vt_anpr_detector_v17
vt_anpr_detector_v17_base = _impl.vt_anpr_detector_v17_base
vt_anpr_detector_v17_cpu = _impl.vt_anpr_detector_v17_cpu
vt_anpr_detector_v17_cuda = _impl.vt_anpr_detector_v17_cuda
vt_anpr_detector_v17_dml = _impl.vt_anpr_detector_v17_dml
vt_anpr_detector_v17_trt = _impl.vt_anpr_detector_v17_trt
HAS_TENSORRT = _impl.HAS_TENSORRT

__all__ = ["vt_anpr_detector_v17"]
