"""Geometry helpers: box overlap and greedy non-maximum suppression."""

from ._native import utils as _impl

compute_iou = _impl.compute_iou
nms = _impl.nms

__all__ = ["compute_iou", "nms"]
