"""Recognition pipeline: plates of one image from a detector, a reader and an optional enrichment client."""

import numpy as _np

from ._native import sdk as _sdk

__all__ = ["vantoria_anpr_from_cv2", "vantoria_anpr_from_pil", "vantoria_anpr_from_image_file"]


def _is_det_model(obj):
    return obj is not None and hasattr(obj, "detector")


def _is_ocr_model(obj):
    return obj is not None and hasattr(obj, "predict")


def _is_pil_image(obj):
    try:
        from PIL import Image
    except ImportError:
        return False
    return isinstance(obj, Image.Image)


def _resolve(a, b, c, d, is_image):
    if _is_det_model(a):
        if is_image(b):
            return a, None, b, c
        return a, b, c, d
    if _is_ocr_model(a):
        return None, a, b, c
    raise TypeError("First arg must be a detector or OCR model")


def _resolve_args_cv2(a, b, c, d):
    return _resolve(a, b, c, d, lambda x: isinstance(x, _np.ndarray))


def _resolve_args_pil(a, b, c, d):
    return _resolve(a, b, c, d, _is_pil_image)


def _resolve_args_file(a, b, c, d):
    return _resolve(a, b, c, d, lambda x: isinstance(x, str))


def _run_pipeline(anpr_d, anpr_r, img, mmc):
    return _sdk.run_pipeline(anpr_d, anpr_r, img, mmc)


def _enrich_mmc(mmc_client, img, results, output):
    merged = _sdk.enrich_mmc(mmc_client, img, output)
    # Plates and the record change in place, as callers hold them.
    for plate, new in zip(results, merged["results"]):
        plate.update(new)
    for key, value in merged.items():
        if key != "results":
            output[key] = value


def vantoria_anpr_from_cv2(anpr_d_or_ocr, anpr_r_or_img=None, img_or_mmc=None, mmc=None):
    det, ocr, img, client = _resolve_args_cv2(anpr_d_or_ocr, anpr_r_or_img, img_or_mmc, mmc)
    return _run_pipeline(det, ocr, img, client)


def vantoria_anpr_from_pil(anpr_d_or_ocr, anpr_r_or_img=None, img_or_mmc=None, mmc=None):
    det, ocr, img, client = _resolve_args_pil(anpr_d_or_ocr, anpr_r_or_img, img_or_mmc, mmc)
    bgr = _sdk.bgr_from_image_object(img)
    return _run_pipeline(det, ocr, bgr, client)


def vantoria_anpr_from_image_file(anpr_d_or_ocr, anpr_r_or_path=None, path_or_mmc=None, mmc=None):
    det, ocr, path, client = _resolve_args_file(anpr_d_or_ocr, anpr_r_or_path, path_or_mmc, mmc)
    bgr = _sdk.load_image(path)
    return _run_pipeline(det, ocr, bgr, client)
