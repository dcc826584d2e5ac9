#!/bin/sh
# Runs the recognition benchmark inside a cpuset cgroup of one CPU (what `docker run
# --cpuset-cpus=0` gives a container) with the sessions' own thread choice, and single-threaded
# outside it, then prints the slowdown of one 640p recognition. Needs root; the cgroup is created
# for the run and removed afterwards, also when the run fails.
#
# Usage: sudo bench/one_cpu_cgroup.sh [build folder (default: build)] [iterations (default: 20)] [CPU (default: 0)]
set -eu

build=${1:-build}
iterations=${2:-20}
cpu=${3:-0}
bench="$build/bench_recognition"
[ "$(id -u)" -eq 0 ] || { echo "one_cpu_cgroup.sh: run as root (it creates a cgroup)" >&2; exit 1; }
[ -x "$bench" ] || { echo "one_cpu_cgroup.sh: $bench not found; build the benchmarks first" >&2; exit 1; }

name="vt-bench-one-cpu-$$"
# cgroup v2 with the cpuset controller available, else the v1 cpuset hierarchy.
if [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw cpuset /sys/fs/cgroup/cgroup.controllers; then
  group="/sys/fs/cgroup/$name"
  grep -qw cpuset /sys/fs/cgroup/cgroup.subtree_control || echo +cpuset > /sys/fs/cgroup/cgroup.subtree_control
  mkdir "$group"
  echo "$cpu" > "$group/cpuset.cpus"
  kind="cgroup v2"
elif [ -d /sys/fs/cgroup/cpuset ]; then
  group="/sys/fs/cgroup/cpuset/$name"
  mkdir "$group"
  echo "$cpu" > "$group/cpuset.cpus"
  cat /sys/fs/cgroup/cpuset/cpuset.mems > "$group/cpuset.mems"
  kind="cgroup v1"
else
  echo "one_cpu_cgroup.sh: no cpuset controller found under /sys/fs/cgroup" >&2
  exit 1
fi
# rmdir needs the group empty: the child that joined it has exited by then.
trap 'rmdir "$group" 2>/dev/null || true' EXIT INT TERM

inside=$(mktemp)
outside=$(mktemp)
trap 'rmdir "$group" 2>/dev/null || true; rm -f "$inside" "$outside"' EXIT INT TERM

echo "free machine, single-threaded:"
"$bench" 1 "$iterations" | tee "$outside"
echo
echo "inside a one-CPU cpuset ($kind, CPU $cpu), threads as the sessions choose:"
sh -c 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"' sh "$group" "$bench" auto "$iterations" | tee "$inside"

total() { awk -v r="$2" '$1 == "640p_fp32" && $2 == r { print $3; exit }' "$1"; }
echo
for reader in fp32 int8; do
  awk -v f="$(total "$outside" $reader)" -v l="$(total "$inside" $reader)" -v r=$reader 'BEGIN {
    printf "one 640p recognition, reader %s: %.2f ms in the one-CPU cgroup, %.2f ms single-threaded on the free machine: %.2f times\n", r, l, f, l / f }'
done
