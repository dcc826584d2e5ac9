#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace vantoria;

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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}
