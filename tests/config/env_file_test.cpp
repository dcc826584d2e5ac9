/*
 * Tests reading, updating and sourcing the environment file and loading credentials through it.
 * Most tests write raw text, call the reader or writer, and compare exact JSON or exact file
 * bytes, since line order and quoting are part of the contract. One test also has a real shell
 * source the file, which ties the writer's quoting to both of its consumers.
 */
#include "config/env_file.hpp"

#include <cstdlib>

#include "common/errors.hpp"
#include "config/paths.hpp"
#include "config_fixture.hpp"

namespace vantoria::config::testing {
namespace {

class EnvFileTest : public StoreTest {
 protected:
  fs::path env_file() const { return home_ / ".vantoria_env"; }
};

TEST_F(EnvFileTest, ReadingFollowsTheLineRules) {
  struct Case {
    const char* line;
    const char* key;  // nullptr: no assignment
    const char* value;
  };
  // The line is split at the first equals sign, so "a=b" survives as a value. Double quotes come
  // off the ends first and single quotes after them: "'both'" loses both pairs, while '"kept"'
  // keeps its inner double quotes. Nothing is unescaped and a trailing # note stays in the value.
  const Case cases[] = {
      {"export VANTORIA_ANPR_USERNAME=\"alice\"", "VANTORIA_ANPR_USERNAME", "alice"},
      {"VANTORIA_ANPR_USERNAME=alice", "VANTORIA_ANPR_USERNAME", "alice"},
      {"  export   K = v  ", "K", "v"},
      {"K='single'", "K", "single"},
      {"K=\"'both'\"", "K", "both"},
      {"K='\"kept\"'", "K", "\"kept\""},
      {"K=a=b", "K", "a=b"},
      {"K=v # note", "K", "v # note"},
      {"K=\"in\"side\"", "K", "in\"side"},
      {"K=back\\slash", "K", "back\\slash"},
      {"=empty key", "", "empty key"},
      {"# K=comment", nullptr, nullptr},
      {"export #K=comment", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"no equals sign", nullptr, nullptr},
      {"exportK=x", "exportK", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case replaces the whole file, so no earlier assignment can show through.
    write_all(env_file(), std::string(c.line) + "\n");
    const json got = read_env_file(env_file());
    if (!c.key) {
      EXPECT_TRUE(got.empty()) << got.dump();
    } else {
      EXPECT_EQ(got.dump(), json({{c.key, c.value}}).dump());
    }
  }
}

TEST_F(EnvFileTest, LaterAssignmentWinsInFirstPlace) {
  // The lines end in CRLF, a lone CR, LF and nothing, and all four must be split. A keeps its
  // first position but takes the later value 3.
  write_all(env_file(), "A=1\r\nB=2\rA=3\nC=4");
  EXPECT_EQ(read_env_file(env_file()).dump(), R"({"A":"3","B":"2","C":"4"})");
  // A file that does not exist reads as empty, whereas invalid UTF-8 raises.
  EXPECT_TRUE(read_env_file(root_ / "missing").empty());
  write_all(env_file(), "A=\xff\n");
  EXPECT_THROW(read_env_file(env_file()), ValueError);
}

TEST_F(EnvFileTest, UpdatingKeepsOtherLinesAndCollapsesDuplicates) {
  write_all(env_file(), "# comment\n\n  OTHER=1\nexport U=\"old\"\nX=y\nU=again\nS=s\nS=t\n");
  // U is rewritten where it first stood and its second line is dropped. The empty S removes both
  // of its lines, N is appended, and the null E writes nothing. The comment, the blank line and
  // the indented OTHER stay byte for byte.
  write_env_values(env_file(), json::parse(R"({"U": "new", "S": "", "N": "added", "E": null})"));
  EXPECT_EQ(read_file(env_file()), "# comment\n\n  OTHER=1\nexport U=\"new\"\nX=y\nexport N=\"added\"\n");
  EXPECT_EQ(mode_of(env_file()), 0600u);

  // Updating another key leaves both lines of a duplicated key alone.
  write_all(env_file(), "U=1\nU=2\n");
  write_env_values(env_file(), json::parse(R"({"V": "3"})"));
  EXPECT_EQ(read_file(env_file()), "U=1\nU=2\nexport V=\"3\"\n");
}

TEST_F(EnvFileTest, UpdatingAMissingFileCreatesItAndItsFolder) {
  const fs::path p = root_ / "new" / "dir" / ".vantoria_env";
  EXPECT_EQ(write_env_values(p, json::parse(R"({"A": "x\"y"})")), p);
  // A value that holds a double quote is wrapped in single quotes, because the reader does not
  // undo backslashes.
  EXPECT_EQ(read_file(p), "export A='x\"y'\n");
  EXPECT_EQ(read_env_file(p)["A"], "x\"y");
  EXPECT_EQ(mode_of(p), 0600u);

  const fs::path q = root_ / "other" / ".vantoria_env";
  write_env_values(q, json::parse(R"({"A": ""})"));
  // An empty value writes no assignment, but the file is still created and holds a single newline.
  EXPECT_EQ(read_file(q), "\n");
}

TEST_F(EnvFileTest, LineBreaksAndNulAreRefusedBeforeWriting) {
  write_all(env_file(), "A=1\n");
  // The explicit length keeps the NUL inside the third string. The fourth holds U+2028, a Unicode
  // line separator, and the last is not valid UTF-8. Each is tried both as a value and as a key.
  for (std::string bad : {std::string("x\ny"), std::string("x\rVANTORIA_ANPR_USERNAME=evil"), std::string("x\0y", 3),
                          std::string("x\xe2\x80\xa8y"), std::string("\xff")}) {
    EXPECT_THROW(write_env_values(env_file(), json({{"A", bad}})), ValueError);
    EXPECT_THROW(write_env_values(env_file(), json({{bad, "v"}})), ValueError);
  }
  EXPECT_EQ(read_file(env_file()), "A=1\n");
}

// Sourcing the file sets each value as written and runs nothing; the reader gets it back.
TEST_F(EnvFileTest, SourcingNeverRunsAValue) {
  const fs::path marker = root_ / "PWNED";
  const std::string values[] = {"a$(touch " + marker.string() + ")b",
                                "a`touch " + marker.string() + "`b",
                                "x\"; touch " + marker.string() + "; \"",
                                "back\\slash $HOME",
                                "it's plain",
                                "plain-Signature_09"};
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    write_env_values(env_file(), json({{"ANPR_MMC_SECRET", value}}));
    EXPECT_EQ(read_env_file(env_file())["ANPR_MMC_SECRET"], value);
    const fs::path out = root_ / "sourced";
    // The shell gets the file as $0 and the output path as $1. SetUp cleared the variable, so its
    // value can only come from the sourced file, and printf %s adds no newline that would spoil
    // the exact comparison.
    const std::string command =
        "sh -c '. \"$0\" && printf %s \"$ANPR_MMC_SECRET\" > \"$1\"' " + env_file().string() + " " + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(out), value);
    EXPECT_FALSE(fs::exists(marker));
  }
  // Nothing the reader takes back unchanged can hold ' with $ in a sourced file; nor can a key
  // that is no variable name be exported.
  write_all(env_file(), "A=1\n");
  // The dollar sign calls for single quotes, which the apostrophe in the value rules out, so the
  // writer refuses.
  EXPECT_THROW(write_env_values(env_file(), json({{"A", "it's $HOME"}})), ValueError);
  EXPECT_THROW(write_env_values(env_file(), json({{"A$(id)", "v"}})), ValueError);
  EXPECT_EQ(read_file(env_file()), "A=1\n");
}

TEST_F(EnvFileTest, UpdatingReplacesALinkInsteadOfWritingThroughIt) {
  const fs::path target = root_ / "target";
  write_all(target, "T=1\n");
  fs::create_directories(home_);
  fs::create_symlink(target, env_file());
  // The link gives way to a regular file, and the file it pointed to keeps its text.
  write_env_values(env_file(), json({{"A", "b"}}));
  EXPECT_EQ(read_file(target), "T=1\n");
  EXPECT_FALSE(fs::is_symlink(env_file()));
}

// Each variable is looked up on its own, so a pair may be mixed from both sources. Blanks around
// an environment value are kept, and an empty one counts as absent and falls back to the file.
TEST_F(EnvFileTest, CredentialsComeFromTheEnvironmentThenTheFile) {
  json none = load_credentials();
  EXPECT_EQ(none.dump(), R"({"username":null,"signature":null,"valid":false})");

  write_all(env_file(), "export VANTORIA_ANPR_USERNAME=\"file-user\"\nexport VANTORIA_ANPR_SIGNATURE=\"file-sig\"\n");
  EXPECT_EQ(load_credentials().dump(), R"({"username":"file-user","signature":"file-sig","valid":true})");

  set("VANTORIA_ANPR_USERNAME", " env-user ");
  EXPECT_EQ(load_credentials().dump(), R"({"username":" env-user ","signature":"file-sig","valid":true})");

  set("VANTORIA_ANPR_SIGNATURE", "");
  EXPECT_EQ(load_credentials()["signature"], "file-sig");

  // With both set, the file is not read at all (an undecodable one would raise).
  set("VANTORIA_ANPR_SIGNATURE", "env-sig");
  write_all(env_file(), "\xff");
  EXPECT_EQ(load_credentials().dump(), R"({"username":" env-user ","signature":"env-sig","valid":true})");
  unset("VANTORIA_ANPR_SIGNATURE");
  // With one variable gone the file is needed again, and its bad byte now raises.
  EXPECT_THROW(load_credentials(), ValueError);

  write_all(env_file(), "VANTORIA_ANPR_SIGNATURE=\n");
  // An empty signature in the file is reported as "" and not null, yet it still makes the pair
  // invalid.
  EXPECT_EQ(load_credentials().dump(), R"({"username":" env-user ","signature":"","valid":false})");
}

}  // namespace
}  // namespace vantoria::config::testing
