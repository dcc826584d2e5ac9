/*
 * Exercises the file and process helpers on real folders, variables and processes: byte
 * comparison, the environment list, file digests, temporary files and the sweep that clears up
 * after writers that have died. The tests share no state; those that need files make a TempDir and
 * work inside it. Names carry the meaning in the sweep test: a temporary file's name holds its
 * writer's process id, from which the sweep judges whether the file is left over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace vantoria;

TEST(Files, ConstantTimeEqualIsExactOverEveryByte) {
  using namespace std::string_literals;
  const std::string long_text(4096, 'k');
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The s suffix matters: a plain "a\0b" literal would become the one-character string "a", and
  // the NUL rows would test nothing.
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "a", false},
      {"token", "token", true},
      {"token", "tokeN", false},  // last byte
      {"token", "Token", false},  // first byte, case
      {"tok", "token", false},    // prefix
      {"token", "token ", false},
      {"a\0b"s, "a\0b"s, true},  // NUL does not end the comparison
      {"a\0b"s, "a\0c"s, false},
      {"a\0b"s, "a"s, false},
      {long_text, long_text, true},
      {long_text, long_text.substr(0, 4095) + "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::constant_time_equal(c.a, c.b), c.equal) << c.a.size() << " " << c.b.size();
    // Swapped arguments must give the same answer, so each length mismatch is tried with the
    // shorter text on either side.
    EXPECT_EQ(files::constant_time_equal(c.b, c.a), c.equal);
  }
}

TEST(Process, EnvironmentWithoutDropsOnlyTheNamedVariables) {
  ::setenv("VT_TEST_DROPPED", "secret", 1);
  ::setenv("VT_TEST_DROPPED_NOT", "kept", 1);
  ::setenv("VT_TEST_KEPT", "a=b", 1);
  // VT_TEST_DROPPED_NOT begins with the dropped name, so a match has to run up to the equals sign.
  // The list may also name a variable that is not set.
  const auto env = process::environment_without({"VT_TEST_DROPPED", "VT_TEST_ABSENT"});
  const auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_FALSE(has("VT_TEST_DROPPED=secret"));
  EXPECT_TRUE(has("VT_TEST_DROPPED_NOT=kept"));
  EXPECT_TRUE(has("VT_TEST_KEPT=a=b"));
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("VT_TEST_DROPPED=")) << e;
  ::unsetenv("VT_TEST_DROPPED");
  ::unsetenv("VT_TEST_DROPPED_NOT");
  ::unsetenv("VT_TEST_KEPT");
}

TEST(Files, DigestCompareAndTemporaryFile) {
  test::TempDir tmp("vt-files");
  const fs::path dir = tmp.path(), target = dir / "t.dat";
  std::ofstream(target) << "abc";
  EXPECT_EQ(files::sha256_file(target), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(files::sha256_file(dir / "absent"), OSError);
  EXPECT_TRUE(files::constant_time_equal("ab", "ab"));
  EXPECT_FALSE(files::constant_time_equal("ab", "ac"));
  EXPECT_FALSE(files::constant_time_equal("ab", "abc"));
  {
    // Without commit, the end of the scope removes t.dat.part1.
    files::TempFile t(target, ".part1");
    t.write("new");
    EXPECT_TRUE(fs::exists(dir / "t.dat.part1"));
  }
  EXPECT_FALSE(fs::exists(dir / "t.dat.part1"));
  {
    files::TempFile t(target, ".part1");
    t.write("new");
    t.commit();
  }
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
  // One entry means commit left only t.dat: the new text took the old file's name and no part file
  // stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(Files, OrphanedTemporaryFilesOfDeadWritersAreRemoved) {
  test::TempDir tmp("vt-orphans");
  // The child exits at once and is reaped by waitpid, which frees its pid: an id known to have
  // belonged to a process that is gone.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child), self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"7_full.jpg.part" + dead, true},
      {"7_full.jpg.part" + self, true},  // left by an earlier process that had this pid
      {"7_full.jpg.part1", false},       // init never dies
      {".api_token." + dead + ".0123456789abcdef.tmp", true},
      {".api_token.1.0123456789abcdef.tmp", false},
      {".api_token." + dead + ".0123456789ABCDEF.tmp", false},  // not a name the writers make
      {".api_token." + dead + ".0123.tmp", false},
      {"notes.part", false},
      {"a.partx" + dead, false},
      {"7_full.jpg", false},
      {".server_config.yaml.lock", false},
  };
  for (const auto& c : cases) test::write_file(tmp.path() / c.name, "x");
  fs::create_directory(tmp.path() / ("sub.part" + dead));  // folders are never removed

  std::size_t expected = 0;
  for (const auto& c : cases) expected += c.removed ? 1 : 0;
  // Three rows are marked for removal, so the result is 3; the matching folder is not counted.
  EXPECT_EQ(files::remove_orphaned_temp_files(tmp.path()), expected);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(tmp.path() / ("sub.part" + dead)));
  // A missing folder counts as nothing to do, not as an error.
  EXPECT_EQ(files::remove_orphaned_temp_files(tmp.path() / "absent"), 0U);
}
