// The application reads its configuration's fields once: what it cannot read refuses it with
// the text the reading gave, and what it reads reaches its settings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/app.hpp"
#include "support/test_files.hpp"

namespace vantoria::server {
namespace {

TEST(AppConfig, BuildingTheApplicationRefusesValuesItCannotRead) {
  // The variable points the application at a temporary data home for the whole test.
  test::TempDir home("vt-app-config");
  ::setenv("VANTORIA_ANPR_HOME", home.path().c_str(), 1);
  struct Case {
    const char* tree;
    std::string error;
  };
  const Case cases[] = {
      {R"({"server": {"threads": "lots"}})", "invalid literal for int() with base 10: 'lots'"},
      {R"({"server": {"threads": [2]}})", "'threads' must be a number"},
      {R"({"server": {"host": 5}})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"server": {}, "health": {"interval": "soon"}})", "could not convert string to float: 'soon'"},
      {R"({"server": {}, "health": {"max_failures": []}})", "'max_failures' must be a number"},
      {R"({"storage": {}})", "[json.exception.out_of_range.403] key 'server' not found"},
  };
  for (const auto& c : cases) {
    // Stays empty if the tree is accepted, so a configuration that is wrongly taken fails the
    // comparison below.
    std::string error;
    try {
      // The whole message is compared, including the texts that come from the JSON library, so a
      // change in their wording shows up here too.
      create_app(ordered_json::parse(c.tree));
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.tree;
  }

  // Values of another type are converted where they can be: the text " 3" becomes the number 3
  // despite its leading space, and the number 1 in the list of origins becomes the text "1".
  const auto app = create_app(ordered_json::parse(R"({"server": {"threads": " 3", "host": "localhost",
      "cors_origins": ["https://a.example", 1]}})"));
  EXPECT_EQ(app->settings().threads, 3);
  EXPECT_EQ(app->settings().bind_host, "localhost");
  EXPECT_EQ(app->settings().cors_origins, (std::vector<std::string>{"https://a.example", "1"}));
  ::unsetenv("VANTORIA_ANPR_HOME");
}

}  // namespace
}  // namespace vantoria::server
