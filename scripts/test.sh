#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test (GoogleTest and pytest through CTest).
#   bash scripts/test.sh                     normal build in ./build, every test
#   bash scripts/test.sh address,undefined   ASan+UBSan build in ./build-asan, every test
#   bash scripts/test.sh thread              TSan build in ./build-tsan, the tests labelled concurrency
# VT_JOBS caps build and test parallelism (default: the CPU count); VT_WERROR=ON fails on warnings;
# VT_SETUP_DONE=1 skips the set-up (a caller that ran scripts/setup.sh already).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sanitize=${1:-}
jobs=${VT_JOBS:-$(nproc)}
[ "${VT_SETUP_DONE:-}" = 1 ] || bash "$top/scripts/setup.sh"

case "$sanitize" in
  "")
    VT_JOBS=$jobs bash "$top/scripts/build.sh"
    cd "$top/build"
    ctest --output-on-failure -j "$jobs"
    ;;
  address,undefined | address | undefined)
    build="$top/build-asan"
    VT_JOBS=$jobs VT_BUILD_DIR="$build" bash "$top/scripts/build.sh" -DVT_SANITIZE="$sanitize" -DVT_BUILD_BENCH=OFF
    export VT_SANITIZE=$sanitize  # tests that weigh time or memory allow for the instrumentation
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
    export LSAN_OPTIONS="suppressions=$top/scripts/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    # One run: the Python suites get the runtime preloaded into the interpreter and their reports
    # in asan-python.* files by their own test properties (CMakeLists.txt). pytest holds a test's
    # error output until the test ends, which an abort never reaches: the files are shown here.
    cd "$build"
    rm -f "$build"/asan-python.*
    if ! ctest --output-on-failure -j "$jobs"; then
      cat "$build"/asan-python.* 2>/dev/null >&2 || true
      exit 1
    fi
    ;;
  thread)
    build="$top/build-tsan"
    VT_JOBS=$jobs VT_BUILD_DIR="$build" VT_BUILD_TARGET=concurrency_tests bash "$top/scripts/build.sh" \
      -DVT_SANITIZE=thread -DVT_BUILD_BENCH=OFF -DVT_BUILD_PYTHON=OFF
    export TSAN_OPTIONS="suppressions=$top/scripts/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
    cd "$build"
    ctest --output-on-failure -j "$jobs" -L concurrency
    ;;
  *)
    echo "usage: bash scripts/test.sh [address,undefined|thread]" >&2
    exit 2
    ;;
esac
