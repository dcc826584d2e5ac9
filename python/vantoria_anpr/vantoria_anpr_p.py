"""Model provisioning: the data home, the recognition model files and their verified download.

``download_anpr_detector_v17_model`` and ``download_anpr_ocr_v17_model`` return local paths of
verified model files, fetching over HTTPS whatever is missing or damaged. The functions under
the names of removed model generations always raise ``ValueError``.
"""

from ._native import vantoria_anpr_p as _impl

download_anpr_detector_v17_model = _impl.download_anpr_detector_v17_model
download_anpr_ocr_v17_model = _impl.download_anpr_ocr_v17_model
download_anpr_detector_model = _impl.download_anpr_detector_model
download_anpr_ocr_model = _impl.download_anpr_ocr_model
download_anpr_detector_v14_model = _impl.download_anpr_detector_v14_model
download_anpr_ocr_v14_model = _impl.download_anpr_ocr_v14_model
download_anpr_ocr_v15_model = _impl.download_anpr_ocr_v15_model
download_anpr_detector_v16_model = _impl.download_anpr_detector_v16_model
download_anpr_ocr_v16_model = _impl.download_anpr_ocr_v16_model

__all__ = [
    "download_anpr_detector_v17_model",
    "download_anpr_ocr_v17_model",
    "download_anpr_detector_model",
    "download_anpr_ocr_model",
    "download_anpr_detector_v14_model",
    "download_anpr_ocr_v14_model",
    "download_anpr_ocr_v15_model",
    "download_anpr_detector_v16_model",
    "download_anpr_ocr_v16_model",
]


def __getattr__(name):
    # The store's base address is a setting read afresh, like the data home.
    if name == "V17_STORE_BASE_URL":
        return _impl.v17_store_base_url()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
