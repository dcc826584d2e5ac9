#!/usr/bin/env bash
# Load run: starts the built `vt-anpr server run` on a free loopback port with the shipped models
# and a private data home, then drives the health route and single-image recognition (posting
# models/sample.jpg) with wrk at 1, 4, 16 and 64 connections. Prints per row requests/s, p50 and
# p99 latency, non-2xx answers, socket errors and answers with success false, then the server's
# resident memory at start, after each warm-up pass, after each row and at the end (each taken once
# the server has been idle for a moment), and the load average.
#
# Usage: bench/load.sh [seconds per row]   (default VT_LOAD_SECONDS, else 30)
#   VT_BUILD_DIR   the build folder holding vt-anpr (default: build)
# Exits 1 when any row had an error (non-2xx, socket error, success false) or the server died,
# and when resident memory grew by more than VT_LOAD_RSS_GROWTH_KB (default 16384) after warm-up.
# Warm-up passes repeat until one grows memory by less than a quarter of that bound (at most 5):
# the allocator's per-thread arenas and ONNX Runtime's arena fill over the first few hundred
# recognitions.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${VT_LOAD_SECONDS:-30}}
build=${VT_BUILD_DIR:-$top/build}
bin="$build/vt-anpr"
growth_limit_kb=${VT_LOAD_RSS_GROWTH_KB:-16384}
[ -x "$bin" ] || { echo "load.sh: $bin not found; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "load.sh: wrk not found (bash scripts/setup.sh installs it)" >&2; exit 1; }
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "load.sh: seconds must be a positive integer" >&2; exit 2; }
[[ $growth_limit_kb =~ ^[0-9]+$ ]] || { echo "load.sh: VT_LOAD_RSS_GROWTH_KB must be a whole number" >&2; exit 2; }

home=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT INT TERM

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
# Settings from the caller's environment stay out; the cloud service sits on a closed loopback port.
(
  cd "$top"
  mapfile -t unset_env < <(env | sed -n 's/^\(\(VANTORIA_\)\?ANPR_[A-Za-z0-9_]*\)=.*/-u\n\1/p')
  exec env "${unset_env[@]}" \
    VANTORIA_ANPR_HOME="$home/data" VANTORIA_ANPR_MMC_URL="https://127.0.0.1:$closed/v1/mmc/anpr" \
    "$bin" server run --host 127.0.0.1 --port "$port" >"$home/server.log" 2>&1
) &
pid=$!

alive() { kill -0 "$pid" 2>/dev/null; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
# The server hands free memory back to the system a second after its last connection closes.
settled_rss_kb() {
  drain
  sleep 2
  rss_kb
}

for _ in $(seq 600); do
  alive || { echo "load.sh: the server exited at start-up:" >&2; cat "$home/server.log" >&2; exit 1; }
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/api/health" || true)" = 200 ] && break
  sleep 0.1
done
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/api/health" || true)" = 200 ] \
  || { echo "load.sh: the server did not become ready" >&2; exit 1; }

rss_start=$(rss_kb)
failed=0

# Connections of an earlier run stay open until their queued recognitions finish (closed by
# wrk but still counted by the server while it works: close-wait); the server refuses
# connections beyond 64 per address, so each run starts once they are gone (30 s at most).
drain() {
  for _ in $(seq 300); do
    [ "$(ss -Htn state connected exclude time-wait "( sport = :$port )" | wc -l)" -eq 0 ] && return
    sleep 0.1
  done
}

# One wrk run; prints its LOAD line's fields (requests rps p50 p99 non2xx socket soft).
drive() {
  local connections=$1 duration=$2 image=$3 path=$4
  local threads=$((connections < 4 ? connections : 4))
  drain
  VT_LOAD_IMAGE="$image" wrk -t "$threads" -c "$connections" -d "${duration}s" --timeout 30s \
    -s "$top/bench/load.lua" "$base$path" | sed -n 's/^LOAD //p'
}

# Warm-up: every connection count on both routes, repeated until a pass grows memory by less
# than a quarter of the bound, so connection threads, allocator arenas, ONNX Runtime's arena, pools
# and caches reach their size before the baseline is taken. Recognition gets the longer steps: a
# burst of 64 connections answers its first requests only after seconds of queueing.
warm=$((seconds < 10 ? seconds : 10))
step=$(((warm + 3) / 4))
step=$((step < 2 ? 2 : step))
rss_warm=$rss_start
for pass in 1 2 3 4 5; do
  for c in 64 16 4 1; do
    drive "$c" "$step" "" /api/health >/dev/null
    drive "$c" "$warm" "$top/models/sample.jpg" /api/anpr >/dev/null
  done
  alive || { echo "load.sh: the server died during warm-up" >&2; exit 1; }
  before=$rss_warm
  rss_warm=$(settled_rss_kb)
  echo "warm-up pass $pass: rss_kb=$rss_warm (+$((rss_warm - before)))"
  [ $((rss_warm - before)) -lt $((growth_limit_kb / 4)) ] && [ "$pass" -gt 1 ] && break
done

total=0
printf '%-12s %5s %10s %10s %10s %8s %8s %8s %10s\n' route conns req/s p50_ms p99_ms non2xx socket failed rss_kb
for route in health recognition; do
  for c in 1 4 16 64; do
    if [ "$route" = health ]; then
      row=$(drive "$c" "$seconds" "" /api/health)
    else
      row=$(drive "$c" "$seconds" "$top/models/sample.jpg" /api/anpr)
    fi
    read -r requests rps p50 p99 non2xx socket soft <<<"${row:-0 0 0 0 0 0 0}"
    total=$((total + requests))
    alive || { echo "load.sh: the server died under load:" >&2; tail -20 "$home/server.log" >&2; exit 1; }
    printf '%-12s %5d %10s %10s %10s %8s %8s %8s %10s\n' "$route" "$c" "$rps" "$p50" "$p99" "$non2xx" "$socket" "$soft" \
      "$(settled_rss_kb)"
    if [ -z "$row" ] || [ "$non2xx" != 0 ] || [ "$socket" != 0 ] || [ "$soft" != 0 ]; then failed=1; fi
  done
done

rss_end=$(rss_kb)
growth=$((rss_end - rss_warm))
echo "rss_kb start=$rss_start warm=$rss_warm end=$rss_end growth_after_warm=$growth" \
  "over $total requests ($((growth * 1024 / (total > 0 ? total : 1))) bytes each)"
echo "growth bound: $growth_limit_kb KiB (VT_LOAD_RSS_GROWTH_KB), above the few MiB the per-thread allocator" \
  "arenas still gain after warm-up; a leak of 100 bytes a request exceeds it within" \
  "$((growth_limit_kb * 1024 / 100)) requests"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
if [ "$growth" -gt "$growth_limit_kb" ]; then
  echo "load.sh: resident memory grew by more than $growth_limit_kb KiB after warm-up" >&2
  failed=1
fi
[ "$failed" = 0 ] || { echo "load.sh: errors under load (see the table)" >&2; exit 1; }
