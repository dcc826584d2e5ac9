// Ctrl-C and blocking waits: a prompt and a child process give way to Interrupted.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>

#include "cli/console.hpp"
#include "common/errors.hpp"

namespace vantoria::cli {
namespace {

// Standard input replaced by a pipe holding `text` (closed after it) for the test's length.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& text, bool close_writer = true) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (close_writer)
      ::close(fds[1]);
    else
      writer_ = fds[1];
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~PipedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    if (writer_ >= 0) ::close(writer_);
  }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

TEST(Console, PromptReadsOneLineAndStopsAtEndOfInput) {
  clear_interrupt();
  testing::internal::CaptureStdout();
  {
    PipedStdin in("alice\nbob");
    EXPECT_EQ(read_line("Name: "), "alice");
    EXPECT_EQ(read_line("Name: "), "bob");
    try {
      read_line("Name: ");
      ADD_FAILURE() << "no error at the end of input";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "EOF when reading a line");
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Name: Name: Name: ");
}

TEST(Console, CtrlCEndsAPromptAndAChildWait) {
  install_interrupt_handler();
  clear_interrupt();
  {
    PipedStdin in("", /*close_writer=*/false);  // a prompt that would wait for ever
    std::raise(SIGINT);
    testing::internal::CaptureStdout();
    EXPECT_THROW(read_line("? "), Interrupted);
    testing::internal::GetCapturedStdout();
  }
  clear_interrupt();

  auto child = process::Child::spawn({.argv = {"sleep", "30"}});
  std::raise(SIGINT);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(wait_child(*child, std::chrono::milliseconds(500)), Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(child->poll().has_value());  // stopped and reaped, not left running
  clear_interrupt();

  auto quick = process::Child::spawn({.argv = {"sh", "-c", "exit 3"}});
  EXPECT_EQ(wait_child(*quick), 3);
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace
}  // namespace vantoria::cli
