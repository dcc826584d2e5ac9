#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test (GoogleTest and pytest through CTest).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh"
cd "$top/build"
ctest --output-on-failure -j "$(nproc)"
