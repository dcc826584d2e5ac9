"""Runs the training tests (or the named test files); exit status 77 (skipped) when PyTorch or
OpenCV is not installed."""
import importlib.util
import os
import sys

missing = [m for m in ("torch", "cv2") if importlib.util.find_spec(m) is None]
if missing:
    print("training tests skipped: not installed: " + ", ".join(missing))
    sys.exit(77)

import pytest  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
# Test files named on the command line narrow the run to them; other arguments go to pytest.
files = [os.path.join(here, a) for a in sys.argv[1:] if a.endswith(".py")]
options = [a for a in sys.argv[1:] if not a.endswith(".py")]
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider"] + (files or [here]) + options))
