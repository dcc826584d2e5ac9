"""Runs the training tests; exit status 77 (skipped) when PyTorch or OpenCV is not installed."""
import importlib.util
import os
import sys

missing = [m for m in ("torch", "cv2") if importlib.util.find_spec(m) is None]
if missing:
    print("training tests skipped: not installed: " + ", ".join(missing))
    sys.exit(77)

import pytest  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", here] + sys.argv[1:]))
