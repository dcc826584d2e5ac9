/*
 * Checks how a thread count is reached, from raw cgroup text up to a running ONNX session. The
 * parsers are tested on plain strings, then usable_cpus_under reads a FakeRoot tree with a given
 * affinity, so those results do not depend on the machine. The later tests use the real process
 * and steer the choice through an environment variable. An explicit request beats that variable,
 * which in turn beats the number of usable CPUs.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "recognition/inference_threads.hpp"
#include "recognition/onnx_runtime.hpp"
#include "support/scoped_env.hpp"

using namespace vantoria;
namespace fs = std::filesystem;
namespace ort = vantoria::recognition::ort;
using vantoria::test_support::ScopedEnv;

namespace {

// A throw-away tree standing for / : /proc/self/{cgroup,mountinfo} and cgroup folders.
class FakeRoot {
 public:
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable buffer rather than a literal. If
  // it fails, the constructor throws and the destructor does not run, so there is nothing to
  // remove.
  FakeRoot() {
    std::string pattern = (fs::temp_directory_path() / "vt-cpus-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~FakeRoot() {
    // The error_code overload reports a failed removal here instead of throwing from a destructor,
    // which would end the test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const std::string& path, const std::string& text) {
    // Joining an absolute path with / would discard root_ and aim at the real /proc or /sys;
    // relative_path strips the leading slash so the file lands inside the tree.
    fs::path p = root_ / fs::path(path).relative_path();
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // code under test reads it.
    std::ofstream(p) << text;
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

// In mountinfo the fifth field is the mount point and the file system type follows the lone dash.
// The group path from /proc/self/cgroup is looked up below that mount point.
constexpr const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// Under v1 the cpu and cpuset controllers have separate mounts, so quota and CPU list come from
// different folders. The two literals join into one two-line string.
constexpr const char* kV1Mounts =
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";

}  // namespace

TEST(InferenceThreads, CpuListsAndQuotas) {
  // "0-3,8,10-11" counts 4 + 1 + 2 = 7, and the trailing newline does no harm. Empty, reversed,
  // non-numeric and open-ended lists give no count, which differs from a count of zero.
  const std::map<std::string, std::optional<int>> lists = {{"0", 1},
                                                           {"0-3", 4},
                                                           {"0-3,8,10-11\n", 7},
                                                           {"", std::nullopt},
                                                           {"3-1", std::nullopt},
                                                           {"a", std::nullopt},
                                                           {"0-", std::nullopt}};
  for (const auto& [text, want] : lists) EXPECT_EQ(ort::count_cpu_list(text), want) << text;

  struct Quota {
    const char* quota;
    const char* period;
    std::optional<int> want;
  };
  // The quota is divided by the period and rounded up: 150000/100000 = 1.5 gives 2, and 0.5 gives
  // 1. "max" and -1 mean no limit, and a zero period gives no answer instead of a division by
  // zero.
  for (const Quota& q :
       {Quota{"max", "100000", std::nullopt}, Quota{"-1", "100000", std::nullopt}, Quota{"200000", "100000", 2},
        Quota{"150000", "100000", 2}, Quota{"50000", "100000", 1}, Quota{"100000", "0", std::nullopt}})
    EXPECT_EQ(ort::quota_cpus(q.quota, q.period), q.want) << q.quota << "/" << q.period;
}

TEST(InferenceThreads, TheTightestOfMaskQuotaAndCpusetWins) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    int affinity;
    int want;
  };
  // A v2 process has a single line with an empty controller field; v1 has a line per hierarchy
  // that names its controllers.
  const std::string v2_self = "0::/docker/abc\n";
  const std::string v1_self = "5:cpu,cpuacct:/job\n3:cpuset:/job\n";
  // Limits combine by taking the smallest. In the parent case the child says max but its parent
  // allows 300000/100000 = 3, which beats the mask of 8. In the first v1 case the quota of 2.5
  // rounds up to 3, yet the CPU list 0-1 allows 2 and wins. The last case has a mask of 0 and
  // still yields 1.
  const Case cases[] = {
      {"no cgroup files: the mask", {{"/proc/self/cgroup", v2_self}, {"/proc/self/mountinfo", kV2Mount}}, 6, 6},
      {"v2 quota of 1.5 CPUs rounds up",
       {{"/proc/self/cgroup", v2_self},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/docker/abc/cpu.max", "150000 100000\n"}},
       8,
       2},
      {"v2 limit on a parent binds the child",
       {{"/proc/self/cgroup", v2_self},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/docker/abc/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/docker/cpu.max", "300000 100000\n"}},
       8,
       3},
      {"v2 cpuset",
       {{"/proc/self/cgroup", v2_self},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/docker/abc/cpuset.cpus.effective", "0\n"}},
       8,
       1},
      {"the mask is tighter than the quota",
       {{"/proc/self/cgroup", v2_self},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/docker/abc/cpu.max", "400000 100000\n"}},
       2,
       2},
      {"v1 quota and cpuset",
       {{"/proc/self/cgroup", v1_self},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/job/cpuset.cpus", "0-1\n"}},
       8,
       2},
      {"v1 without a quota",
       {{"/proc/self/cgroup", v1_self},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       4,
       4},
      {"a namespaced path missing under the mount reads the mount's own files",
       {{"/proc/self/cgroup", "0::/elsewhere\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       8,
       1},
      {"garbage is ignored",
       {{"/proc/self/cgroup", v2_self},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/docker/abc/cpu.max", "lots\n"},
        {"/sys/fs/cgroup/docker/abc/cpuset.cpus.effective", "x-y\n"}},
       5,
       5},
      {"never below one", {{"/proc/self/cgroup", ""}}, 0, 1},
  };
  for (const Case& c : cases) {
    // A new tree per case keeps a limit file written for one case from binding the next.
    FakeRoot root;
    for (const auto& [path, text] : c.files) root.write(path, text);
    EXPECT_EQ(ort::usable_cpus_under(root.path(), c.affinity), c.want) << c.what;
  }
}

TEST(InferenceThreads, ThisProcessNeverGetsMoreThanItsMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_GE(ort::usable_cpus(), 1);
  // The mask is an upper bound, not the expected value: a cgroup limit on the machine running the
  // test may lower the result further.
  EXPECT_LE(ort::usable_cpus(), CPU_COUNT(&set));
}

TEST(InferenceThreads, RequestThenSettingThenUsableCpus) {
  {
    ScopedEnv env(ort::kIntraOpThreadsVariable, nullptr);
    EXPECT_EQ(ort::decide_intra_op_threads(), ort::usable_cpus());
    EXPECT_EQ(ort::decide_intra_op_threads(3), 3);
    struct Pool {
      int workers, usable, want;
    };
    // The usable CPUs are shared out by whole division with a floor of one: 8/3 gives 2, and 16
    // workers on 8 CPUs still get 1 each. Zero workers count as one, so that pool gets all 4.
    for (const Pool& p : {Pool{1, 8, 8}, Pool{2, 8, 4}, Pool{3, 8, 2}, Pool{8, 8, 1}, Pool{16, 8, 1}, Pool{0, 4, 4}})
      EXPECT_EQ(ort::intra_op_threads_for_workers(p.workers, p.usable), p.want) << p.workers << " on " << p.usable;
  }
  {
    ScopedEnv env(ort::kIntraOpThreadsVariable, "2");
    EXPECT_EQ(ort::decide_intra_op_threads(), 2);
    EXPECT_EQ(ort::decide_intra_op_threads(5), 5);
    // Division alone would give 8/8 = 1; the variable's 2 takes the place of the computed share.
    EXPECT_EQ(ort::intra_op_threads_for_workers(8, 8), 2);
  }
  for (const char* bad : {"0", "-1", "two", "1.5", "99999"}) {
    ScopedEnv env(ort::kIntraOpThreadsVariable, bad);
    try {
      ort::decide_intra_op_threads();
      // ADD_FAILURE records the failure without throwing, so it cannot be mistaken for the
      // expected ValueError. The message must name the variable so that a user knows which setting
      // to mend.
      ADD_FAILURE() << bad << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("VANTORIA_ANPR_INTRA_OP_THREADS"), std::string::npos) << e.what();
    }
  }
  // An empty value counts as no setting, not as a malformed number, so the usable CPUs decide
  // again.
  ScopedEnv empty(ort::kIntraOpThreadsVariable, "");
  EXPECT_EQ(ort::decide_intra_op_threads(), ort::usable_cpus());
}

TEST(InferenceThreads, SessionsTakeTheDecidedCount) {
  const char* dir = std::getenv("VT_TEST_MODELS");
  // A fatal check, because building a path from a null pointer below would be undefined behaviour.
  ASSERT_NE(dir, nullptr);
  std::ifstream in(fs::path(dir) / "ort_affine.onnx", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<std::uint8_t> model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This also catches a missing file, since a stream that failed to open yields no bytes.
  ASSERT_FALSE(model.empty());
  EXPECT_FALSE(ort::SessionOptions{}.allow_spinning);

  ScopedEnv unset(ort::kIntraOpThreadsVariable, nullptr);
  EXPECT_EQ(ort::Session(model).intra_op_threads(), ort::usable_cpus());
  ort::SessionOptions two;
  two.intra_op_threads = 2;
  EXPECT_EQ(ort::Session(model, two).intra_op_threads(), 2);
  // The variable is consulted when a session is built: the default options now give 3, while the
  // explicit 2 in the options still wins.
  ScopedEnv three(ort::kIntraOpThreadsVariable, "3");
  EXPECT_EQ(ort::Session(model).intra_op_threads(), 3);
  EXPECT_EQ(ort::Session(model, two).intra_op_threads(), 2);
  ScopedEnv bad(ort::kIntraOpThreadsVariable, "0");
  // The braces matter: with parentheses the statement would declare a new variable called model
  // instead of building a session from the bytes.
  EXPECT_THROW(ort::Session{model}, ValueError);
}
