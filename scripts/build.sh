#!/usr/bin/env bash
# Configures and builds (incremental on later runs): into ./build, or VT_BUILD_DIR; extra
# arguments go to CMake. VT_JOBS caps parallelism; VT_WERROR=ON makes warnings errors;
# VT_BUILD_TARGET builds one target instead of all. The compilers run niced (VT_NICE, default 10) so
# that a machine building stays usable.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VT_JOBS:-$(nproc)}
build=${VT_BUILD_DIR:-$top/build}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_WERROR="${VT_WERROR:-OFF}" \
  "${launcher[@]}" "$@" >/dev/null
target=()
if [ -n "${VT_BUILD_TARGET:-}" ]; then target=(--target "$VT_BUILD_TARGET"); fi
nice -n "${VT_NICE:-10}" cmake --build "$build" -j "$jobs" "${target[@]}"
