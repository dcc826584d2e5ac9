#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, ASan+UBSan, in ./build-fuzz or VT_FUZZ_BUILD_DIR)
# and runs each for the given seconds (default 25) on its seed corpus, fuzz/corpus/<target>,
# plus the corpus it grew before (<build>/corpus/<target>, never committed), the targets side by
# side. Names after the seconds pick targets. A crash, leak, hang or UBSan finding fails the run;
# the input that found it is left in <build>/findings/<target>/. VT_JOBS caps the build's
# parallelism and the targets running at once.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-25}
shift || true
build=${VT_FUZZ_BUILD_DIR:-$top/build-fuzz}
jobs=${VT_JOBS:-$(nproc)}

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O1 and line tables: quick to build, fast enough to run, symbolised stacks in the findings.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DVT_FUZZ=ON -DVT_WERROR="${VT_WERROR:-OFF}" -DVT_BUILD_TESTS=OFF \
  -DVT_BUILD_BENCH=OFF -DVT_BUILD_PYTHON=OFF "${launcher[@]}" >/dev/null
nice -n "${VT_NICE:-10}" cmake --build "$build" -j "$jobs" --target fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$top"/fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# Each target in a network namespace of its own where one can be made (root): only its own
# loopback exists there, so no generated input can reach another machine.
isolate=()
if unshare --net true 2>/dev/null && command -v ip >/dev/null; then
  isolate=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh)
fi

# One target's run; its exit status goes to <build>/fuzz-<target>.status.
run_target() {
  local t=$1 seeds=$top/fuzz/corpus/$1 grown=$build/corpus/$1 findings=$build/findings/$1 status=0
  mkdir -p "$grown" "$findings"
  # -timeout: an input taking longer is a hang (generous, as a busy machine stalls a run for a
  # while); -rss_limit_mb: a decoder that balloons is a finding.
  "${isolate[@]}" "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" "$grown" "$seeds" >"$build/fuzz-$t.log" 2>&1 ||
    status=$?
  echo "$status" >"$build/fuzz-$t.status"
}

# The targets run side by side, up to VT_JOBS at once; the reports follow in the given order.
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz $t: ${seconds} s"
  rm -f "$build/fuzz-$t.status"
  run_target "$t" &
  running=$((running + 1))
done
wait

passed=0
failed=0
for t in "${targets[@]}"; do
  log=$build/fuzz-$t.log
  if [ "$(cat "$build/fuzz-$t.status" 2>/dev/null)" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    tail -n 60 "$log"
    echo "fuzz $t: FAILED (log $log; inputs in $build/findings/$t)" >&2
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "fuzz $t: ${runs:-0} runs, corpus $(find "$build/corpus/$t" -type f | wc -l) grown + $(find "$top/fuzz/corpus/$t" -type f | wc -l) seed inputs"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
