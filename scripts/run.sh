#!/usr/bin/env bash
# Sets up what is missing, builds what the main job needs (the vt-anpr program and the Python
# module; scripts/test.sh builds the rest), and reads the plate in the shipped sample image with
# the shipped models (no network needed: the models are verified and copied into the data home).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
VT_BUILD_TARGET=vt-anpr bash "$top/scripts/build.sh"
VT_BUILD_TARGET=_native bash "$top/scripts/build.sh"
PYTHONPATH="$top/build/python" /usr/bin/python3 "$top/examples/read_plate.py" "${1:-$top/models/sample.jpg}" "${2:-univ}"
