#include "recognition/inference_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/errors.hpp"

namespace vantoria::recognition::ort {
namespace {

namespace fs = std::filesystem;

std::optional<long long> whole_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

fs::path under(const fs::path& root, const std::string& absolute) { return root / fs::path(absolute).relative_path(); }

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, sep);) out.push_back(item);
  return out;
}

struct Hierarchy {
  fs::path mount_point;  // with the root prefix
  fs::path leaf;         // this process's cgroup folder inside it
};

// The folders of this process's cgroup in the v2 hierarchy (`controller` empty) or in the v1
// hierarchy that carries `controller`.
std::optional<Hierarchy> find_hierarchy(const fs::path& root, const std::string& controller) {
  std::string cgroup_path;
  {
    std::ifstream in(root / "proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      auto first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos) continue;
      std::string controllers = line.substr(first + 1, second - first - 1);
      bool match = controller.empty() ? line.compare(0, first, "0") == 0 && controllers.empty()
                                      : std::ranges::count(split(controllers, ','), controller) > 0;
      if (match) {
        cgroup_path = line.substr(second + 1);
        break;
      }
    }
  }
  if (cgroup_path.empty()) return std::nullopt;

  std::ifstream in(root / "proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::vector<std::string> head = split(line.substr(0, dash), ' ');
    std::vector<std::string> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const std::string& fstype = tail[0];
    if (controller.empty() ? fstype != "cgroup2" : fstype != "cgroup") continue;
    if (!controller.empty() && std::ranges::count(split(tail[2], ','), controller) == 0) continue;
    const std::string& mount_root = head[3];
    fs::path mount_point = under(root, head[4]);
    // Inside a cgroup namespace the mount's root and our path may not share a prefix; then the
    // mount point itself is the nearest folder we can read.
    std::string relative = cgroup_path;
    if (mount_root != "/" && relative.starts_with(mount_root)) relative.erase(0, mount_root.size());
    fs::path leaf = under(mount_point, relative);
    std::error_code ec;
    if (!fs::is_directory(leaf, ec)) leaf = mount_point;
    return Hierarchy{mount_point, leaf};
  }
  return std::nullopt;
}

// Calls `visit` with each folder from the process's cgroup up to the hierarchy's root: a parent's
// limit binds every group below it.
template <class Visit>
void walk_up(const Hierarchy& h, Visit visit) {
  fs::path dir = h.leaf;
  for (int depth = 0; depth < 64; ++depth) {
    visit(dir);
    if (dir == h.mount_point || !dir.has_relative_path() || dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
}

void keep_fewer(std::optional<int>& best, std::optional<int> candidate) {
  if (candidate && (!best || *candidate < *best)) best = candidate;
}

}  // namespace

std::optional<int> count_cpu_list(const std::string& list) {
  std::string text = list;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return std::nullopt;
  long long count = 0;
  for (const std::string& part : split(text, ',')) {
    auto dash = part.find('-');
    auto lo = whole_number(part.substr(0, dash));
    auto hi = dash == std::string::npos ? lo : whole_number(part.substr(dash + 1));
    if (!lo || !hi || *lo < 0 || *hi < *lo) return std::nullopt;
    count += *hi - *lo + 1;
    if (count > 1 << 20) return std::nullopt;
  }
  return static_cast<int>(count);
}

std::optional<int> quota_cpus(const std::string& quota, const std::string& period) {
  auto q = whole_number(quota), p = whole_number(period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<int>(std::max<long long>(1, (*q + *p - 1) / *p));
}

int usable_cpus_under(const fs::path& root, int affinity) {
  std::optional<int> fewest;
  if (affinity > 0) fewest = affinity;

  if (auto v2 = find_hierarchy(root, "")) {
    walk_up(*v2, [&](const fs::path& dir) {
      if (auto line = first_line(dir / "cpu.max")) {
        auto fields = split(*line, ' ');
        if (fields.size() == 2) keep_fewer(fewest, quota_cpus(fields[0], fields[1]));
      }
      if (auto line = first_line(dir / "cpuset.cpus.effective")) keep_fewer(fewest, count_cpu_list(*line));
    });
  }
  if (auto v1 = find_hierarchy(root, "cpu")) {
    walk_up(*v1, [&](const fs::path& dir) {
      auto quota = first_line(dir / "cpu.cfs_quota_us"), period = first_line(dir / "cpu.cfs_period_us");
      if (quota && period) keep_fewer(fewest, quota_cpus(*quota, *period));
    });
  }
  if (auto v1 = find_hierarchy(root, "cpuset")) {
    walk_up(*v1, [&](const fs::path& dir) {
      if (auto line = first_line(dir / "cpuset.effective_cpus"))
        keep_fewer(fewest, count_cpu_list(*line));
      else if (auto plain = first_line(dir / "cpuset.cpus"))
        keep_fewer(fewest, count_cpu_list(*plain));
    });
  }
  return std::max(1, fewest.value_or(1));
}

int usable_cpus() {
  static const int cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    int affinity = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
    return usable_cpus_under("/", affinity);
  }();
  return cpus;
}

std::optional<int> intra_op_threads_setting() {
  const char* raw = std::getenv(kIntraOpThreadsVariable);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  auto value = whole_number(raw);
  if (!value || *value < 1 || *value > 4096)
    throw ValueError(std::string(kIntraOpThreadsVariable) + " must be a whole number from 1 to 4096, not '" + raw +
                     "'");
  return static_cast<int>(*value);
}

int decide_intra_op_threads(int requested) {
  if (requested > 0) return requested;
  if (auto setting = intra_op_threads_setting()) return *setting;
  return usable_cpus();
}

int intra_op_threads_for_workers(int workers, int usable) {
  if (auto setting = intra_op_threads_setting()) return *setting;
  if (usable <= 0) usable = usable_cpus();
  return std::max(1, usable / std::max(1, workers));
}

}  // namespace vantoria::recognition::ort
