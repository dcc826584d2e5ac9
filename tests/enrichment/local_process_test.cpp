/*
 * Checks process launching against real /bin/sh children. The scripts make a property of the child
 * visible from outside: its output, its exit code or the signal that ended it. Two routes are
 * covered: run_capture, which waits and hands back the collected result, and Child::spawn, whose
 * handle is then waited on, signalled or stopped. The PATH test changes the environment of the
 * whole process, so it puts the old value back at its end.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/process.hpp"
#include "local_test_support.hpp"

namespace vantoria::process {
namespace {

using namespace std::chrono;

TEST(LocalProcess, ChildrenGetTheirOwnSessionAndNoInheritedDescriptors) {
  // A descriptor opened without close-on-exec, as another thread might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard streams, which the child has anyway, so only a higher
  // number can show a leak.
  ASSERT_GE(leaked, 3);
  const std::string probe = "if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                            " ]; then echo open; else echo closed; fi; ps -o sid= -o pgid= -p $$";
  auto r = run_capture({"/bin/sh", "-c", probe}, seconds(10));
  ::close(leaked);
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string state;
  long sid = 0, pgid = 0;
  lines >> state >> sid >> pgid;
  EXPECT_EQ(state, "closed");
  EXPECT_EQ(sid, pgid) << "the shell leads its own session";
  EXPECT_NE(sid, ::getsid(0));
}

TEST(LocalProcess, CaptureTimeOutKillsAndStartFailuresAreOSErrors) {
  const auto t0 = steady_clock::now();
  auto r = run_capture({"/bin/sh", "-c", "echo started; sleep 30"}, milliseconds(500));
  EXPECT_TRUE(r.timed_out);
  // A timed-out run carries no exit code, yet the output written before the kill is kept.
  EXPECT_FALSE(r.code);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
  EXPECT_THROW(run_capture({"/no/such/program"}, seconds(1)), OSError);
  // Death by a signal is reported as the negated signal number, so SIGTERM gives -15.
  EXPECT_EQ(run_capture({"/bin/sh", "-c", "kill -TERM $$"}, seconds(5)).code, -SIGTERM);
}

TEST(LocalProcess, AReapedChildIsNeverSignalled) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "exit 7"};
  auto child = Child::spawn(o);
  EXPECT_EQ(child->wait_for(seconds(5)), 7);
  child->signal(SIGKILL);  // no effect and no error: the id may already belong to someone else
  EXPECT_EQ(child->stop(seconds(1), seconds(1)), 7);

  o.argv = {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"};
  child = Child::spawn(o);
  // Gives the shell time to install its trap; an earlier TERM would end it and stop would return
  // -SIGTERM.
  std::this_thread::sleep_for(milliseconds(200));
  const auto t0 = steady_clock::now();
  EXPECT_EQ(child->stop(milliseconds(300), seconds(5)), -SIGKILL);
  EXPECT_GE(steady_clock::now() - t0, milliseconds(300));
}

TEST(LocalProcess, WhichSearchesThePathForExecutables) {
  local_test::TempDir dir;
  local_test::write_file(dir.path() / "tool", "#!/bin/sh\n");
  local_test::write_file(dir.path() / "plain", "x");
  std::filesystem::permissions(dir.path() / "tool", std::filesystem::perms(0755));
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("/nonexistent:" + dir.path().string()).c_str(), 1);
  EXPECT_EQ(which("tool"), dir.path() / "tool");
  EXPECT_FALSE(which("plain"));
  EXPECT_FALSE(which("missing"));
  EXPECT_EQ(which((dir.path() / "tool").string()), dir.path() / "tool");
  ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace vantoria::process
