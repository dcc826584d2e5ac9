/*
 * Checks how the console reads its level, when verbose lines appear, and where output and warnings
 * go. The fixture installs a writer and a warner that collect into `written` and `warned`. Both
 * hold a pointer to the fixture and are kept by the console beyond one test, so TearDown replaces
 * them with empty functions, which bring back the defaults.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/errors.hpp"

using namespace vantoria;

namespace {

struct ConsoleTest : ::testing::Test {
  std::string written;
  std::vector<std::string> warned;
  void SetUp() override {
    console::set_writer([this](std::string_view s) { written.append(s); });
    console::set_warner([this](const std::string& s) { warned.push_back(s); });
  }
  void TearDown() override {
    console::set_writer({});
    console::set_warner({});
    ::unsetenv("VANTORIA_VERBOSE");
  }
};

}  // namespace

TEST_F(ConsoleTest, VerboseLevelParsesAsPythonInt) {
  struct Case {
    const char* value;  // null: unset
    int level;
  };
  // Spaces around the number and underscores between digits are accepted, so "1_0" is 10, while
  // text that is no number gives 0. The lowest int is written as a subtraction because 2147483648
  // does not fit an int literal.
  for (const Case& c : {Case{nullptr, 0}, Case{"0", 0}, Case{"-1", -1}, Case{"abc", 0}, Case{"", 0}, Case{" 2 ", 2},
                        Case{"1_0", 10}, Case{"2147483647", 2147483647}, Case{"-2147483648", -2147483647 - 1}}) {
    if (c.value)
      ::setenv("VANTORIA_VERBOSE", c.value, 1);
    else
      ::unsetenv("VANTORIA_VERBOSE");
    EXPECT_EQ(console::verbose_level(), c.level) << (c.value ? c.value : "unset");
  }
  // One past either end of int already throws; the value is not clamped.
  for (const char* too_big : {"2147483648", "-2147483649", "123456789012345678901234567890"}) {
    ::setenv("VANTORIA_VERBOSE", too_big, 1);
    try {
      console::verbose_level();
      ADD_FAILURE() << too_big;
    } catch (const OverflowError& e) {
      EXPECT_STREQ(e.what(), "value too large to convert to int");
    }
  }
}

TEST_F(ConsoleTest, VerboseLinesFollowTheLevelAndNeverThrow) {
  struct Case {
    const char* value;
    bool shown;
  };
  // The last value makes verbose_level() throw, yet verbose() must swallow that and print nothing.
  for (const Case& c : {Case{"1", true}, Case{"3", true}, Case{"0", false}, Case{"-1", false}, Case{"x", false},
                        Case{"99999999999", false}}) {
    ::setenv("VANTORIA_VERBOSE", c.value, 1);
    // The writer appends, so text from the previous case has to go first.
    written.clear();
    EXPECT_NO_THROW(console::verbose("[X] fell back"));
    EXPECT_EQ(written, c.shown ? "[X] fell back\n" : "") << c.value;
  }
}

TEST_F(ConsoleTest, InstalledWriterAndWarnerReceiveEverything) {
  console::write("a");
  console::write("b\n");
  console::warn("same");
  console::warn("same");
  EXPECT_EQ(written, "ab\n");
  // The host decides about repeats (Python's warning filters); the console passes each one on.
  EXPECT_EQ(warned, (std::vector<std::string>{"same", "same"}));
}

TEST_F(ConsoleTest, DefaultsWriteStdoutAndEachWarningOnce) {
  console::set_writer({});
  console::set_warner({});
  ::testing::internal::CaptureStdout();
  console::write("line\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "line\n");
  ::testing::internal::CaptureStderr();
  console::warn("console-test-1");
  console::warn("console-test-1");
  console::warn("console-test-2");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "UserWarning: console-test-1\nUserWarning: console-test-2\n");
}
