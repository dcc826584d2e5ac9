/*
 * Checks where the data home, config and credentials files are placed, and how the API token file
 * is created, kept, replaced and read. Paths are worked out from the environment at each call, so
 * the tests change variables between calls. ensure_api_token() may write the file, while
 * local_api_token() just looks.
 */
#include <regex>

#include "common/errors.hpp"
#include "config/api_token.hpp"
#include "config/paths.hpp"
#include "config_fixture.hpp"

namespace vantoria::config::testing {
namespace {

class PathsTest : public StoreTest {};

TEST_F(PathsTest, LocationsFollowTheDataHome) {
  unset("VANTORIA_ANPR_HOME");
  const fs::path user = root_ / "user";
  EXPECT_EQ(get_anpr_home(), user / ".vantoria" / "anpr");
  EXPECT_EQ(get_config_dir(), user / ".vantoria" / "anpr" / "server");
  set("VANTORIA_ANPR_HOME", "");
  EXPECT_EQ(get_anpr_home(), user / ".vantoria" / "anpr");
  set("VANTORIA_ANPR_HOME", "~/x");
  // The tilde is kept literally; no home directory is put in its place.
  EXPECT_EQ(get_anpr_home(), fs::path("~/x"));
  set("VANTORIA_ANPR_HOME", "rel/home");
  EXPECT_EQ(get_credentials_file(), fs::path("rel/home/.vantoria_env"));
  EXPECT_EQ(get_api_token_path(), fs::path("rel/home/server/api_token"));
  EXPECT_EQ(get_config_file(), fs::path("rel/home/server/server_config.yaml"));
  set("VANTORIA_ANPR_HOME", (root_ / "absent").string());
  // Asking for the locations must not create any directory.
  get_anpr_home(), get_config_dir(), get_credentials_file(), get_api_token_path();
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

class TokenTest : public StoreTest {
 protected:
  fs::path token_file() const { return home_ / "server" / "api_token"; }
};

TEST_F(TokenTest, CreatedOnceUrlSafeAndOwnerOnly) {
  const std::string token = ensure_api_token();
  // 43 characters is the length of 32 bytes in unpadded URL-safe base64: 256 bits at 6 per
  // character, rounded up.
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
  EXPECT_EQ(read_file(token_file()), token + "\n");
  EXPECT_EQ(mode_of(token_file()), 0600u);
  EXPECT_EQ(ensure_api_token(), token);
  EXPECT_NE(new_api_token(), new_api_token());
}

TEST_F(TokenTest, ShortFilesAreReplacedLongEnoughOnesKept) {
  const std::string t32(32, 'a');
  write_all(token_file(), "  " + t32 + "\n");
  ::chmod(token_file().c_str(), 0644);
  EXPECT_EQ(ensure_api_token(), t32);
  EXPECT_EQ(read_file(token_file()), "  " + t32 + "\n");

  // 32 code points, fewer than 32 characters would count as bytes.
  const std::string wide = std::string(30, 'b') + "\xc3\xa9\xc3\xa9";
  // 30 letters and two é make 32 code points in 34 bytes, so the file is long enough to keep.
  write_all(token_file(), wide);
  EXPECT_EQ(ensure_api_token(), wide);

  // One character below the minimum of 32, not counting the line break, so a new token is written.
  write_all(token_file(), std::string(31, 'a') + "\n");
  const std::string fresh = ensure_api_token();
  EXPECT_EQ(fresh.size(), 43u);
  EXPECT_EQ(read_file(token_file()), fresh + "\n");
  EXPECT_EQ(mode_of(token_file()), 0600u);

  // This byte is not valid UTF-8, which is an error and does not lead to a replacement.
  write_all(token_file(), "\xff");
  EXPECT_THROW(ensure_api_token(), ValueError);
}

TEST_F(TokenTest, RotationWritesOnlyTheNewToken) {
  const std::string old = ensure_api_token();
  const std::string rotated = ensure_api_token(true);
  EXPECT_NE(rotated, old);
  EXPECT_EQ(read_file(token_file()), rotated + "\n");
}

TEST_F(TokenTest, LocalTokenPrefersTheEnvironmentAndNeverCreates) {
  EXPECT_EQ(local_api_token(), "");
  EXPECT_FALSE(fs::exists(home_));
  set("VANTORIA_ANPR_API_TOKEN", "  env-token \t");
  EXPECT_EQ(local_api_token(), "env-token");
  set("VANTORIA_ANPR_API_TOKEN", "   ");
  // A variable of blanks counts as unset, so the file is read and trimmed. Its length is not
  // checked here, unlike in ensure_api_token().
  write_all(token_file(), " short\n");
  EXPECT_EQ(local_api_token(), "short");
}

}  // namespace
}  // namespace vantoria::config::testing
