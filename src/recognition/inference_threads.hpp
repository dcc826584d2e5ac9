#pragma once

// How many threads an inference session may run: the CPUs this process may really use, never the
// machine's core count. Containers and shared hosts give a process fewer CPUs than the machine has
// (an affinity mask, a cgroup CPU quota, a cpuset); threads beyond that only take turns on the same
// CPUs, and a spinning thread that takes its turn burns the time another one needed.

#include <filesystem>
#include <optional>
#include <string>

namespace vantoria::recognition::ort {

// The environment variable that fixes the intra-op threads of every session without its own.
inline constexpr const char* kIntraOpThreadsVariable = "VANTORIA_ANPR_INTRA_OP_THREADS";

// Number of CPUs in a cpuset list such as "0-3,8,10-11"; nothing for an empty or malformed list.
std::optional<int> count_cpu_list(const std::string& list);

// CPUs that a quota of `quota` microseconds per `period` allows, rounded up; nothing when there is
// no limit (v2 "max", v1 -1) or the values are not numbers.
std::optional<int> quota_cpus(const std::string& quota, const std::string& period);

// The fewest of: `affinity` (CPUs in the scheduling mask), the CPU quota and the cpuset of this
// process's cgroups (v2 cpu.max and cpuset.cpus.effective, v1 cpu.cfs_quota_us/cpu.cfs_period_us
// and cpuset.cpus, each along the path up to the root of its hierarchy). `root` prefixes /proc
// and the cgroup mount points, so a test can lay out a fake tree. At least 1.
int usable_cpus_under(const std::filesystem::path& root, int affinity);

// usable_cpus_under("/", CPUs of sched_getaffinity), taken once per process.
int usable_cpus();

// VANTORIA_ANPR_INTRA_OP_THREADS: nothing when unset or empty; ValueError unless a positive
// integer.
std::optional<int> intra_op_threads_setting();

// Intra-op threads of one session: `requested` when positive, else the environment setting, else
// all usable CPUs.
int decide_intra_op_threads(int requested = 0);

// Intra-op threads for each session when `workers` workers run inferences at the same time:
// workers x threads stays within the usable CPUs (one thread each once the workers reach the CPU
// count). The environment setting still wins. `usable` 0 means usable_cpus().
int intra_op_threads_for_workers(int workers, int usable = 0);

}  // namespace vantoria::recognition::ort
