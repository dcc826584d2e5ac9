"""Vantoria ANPR: number-plate recognition."""

from ._version import __version__
from . import utils
from . import vantoria_anpr_p as _provisioning
from .vantoria_anpr_p import *  # noqa: F401,F403  (the nine download functions)
from .vantoria_anpr_d_v17 import vt_anpr_detector_v17
from .vantoria_anpr_r_v17 import vt_anpr_ocr_v17
from .vantoria_anpr_r_wrapper import vt_anpr_ocr
from .region_names import to_api_region, to_internal_region
from .vantoria_anpr_sdk import vantoria_anpr_from_cv2, vantoria_anpr_from_image_file, vantoria_anpr_from_pil
from .vantoria_anpr_mmc import vt_anpr_mmc
from .vantoria_anpr_mmc_local import vt_anpr_mmc_local

__all__ = [
    "__version__",
    "vantoria_anpr_from_cv2",
    "vantoria_anpr_from_pil",
    "vantoria_anpr_from_image_file",
    "vt_anpr_detector_v17",
    "vt_anpr_ocr_v17",
    "vt_anpr_ocr",
    "to_internal_region",
    "to_api_region",
    "vt_anpr_mmc",
    "vt_anpr_mmc_local",
] + list(_provisioning.__all__)
