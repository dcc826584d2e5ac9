// The dashboard template lookup: which file is served, and the fallback when none is there.

#include <gtest/gtest.h>

#include <filesystem>

#include "server/page_routes.hpp"
#include "support/test_files.hpp"

namespace vantoria::server {
namespace {

namespace fs = std::filesystem;

// Checks that the dashboard page is looked up under a module folder, in server/templates before
// templates, with a fixed page when neither holds a file. One test runs a table of folder layouts,
// each in its own temporary folder; the other changes and removes a single file between calls.
// Results are compared as whole strings, so this fallback text must stay equal to the server's.
const std::string kFallback =
    "<h1>Vantoria ANPR Server</h1><p>Dashboard template not found. API available at <a href='/docs'>/docs</a></p>";

TEST(DashboardTemplate, FirstPlaceThatHoldsAFileWinsElseTheFallback) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    std::vector<std::string> dirs;                           // folders only
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty module folder", {}, {}, kFallback},
      {"server/templates only", {{"server/templates/dashboard.html", "<p>a</p>"}}, {}, "<p>a</p>"},
      {"templates only", {{"templates/dashboard.html", "<p>b</p>"}}, {}, "<p>b</p>"},
      {"both: server/templates first",
       {{"templates/dashboard.html", "<p>b</p>"}, {"server/templates/dashboard.html", "<p>a</p>"}},
       {},
       "<p>a</p>"},
      {"a folder named like the page is passed over",
       {{"templates/dashboard.html", "<p>b</p>"}},
       {"server/templates/dashboard.html"},
       "<p>b</p>"},
      {"other names do not count", {{"templates/index.html", "x"}, {"dashboard.html", "y"}}, {}, kFallback},
  };
  for (const auto& c : cases) {
    test::TempDir module;
    for (const auto& d : c.dirs) fs::create_directories(module.path() / d);
    for (const auto& [rel, text] : c.files) {
      // The content goes in only after its parent exists; for a bare file name that parent is the
      // module folder, which create_directories accepts as already there.
      fs::create_directories((module.path() / rel).parent_path());
      test::write_file(module.path() / rel, text);
    }
    EXPECT_EQ(dashboard_html(module.path()), c.expected) << c.name;
  }
  EXPECT_EQ(dashboard_html(fs::path()), kFallback);
  // An empty path and a missing folder both give the fallback page instead of an exception.
  EXPECT_EQ(dashboard_html("/nonexistent/vt-anpr-module"), kFallback);
}

TEST(DashboardTemplate, ReadOnEveryCallSoAnEditShowsAtOnce) {
  test::TempDir module;
  fs::create_directories(module.path() / "templates");
  test::write_file(module.path() / "templates/dashboard.html", "one");
  EXPECT_EQ(dashboard_html(module.path()), "one");
  test::write_file(module.path() / "templates/dashboard.html", "two");
  // Same path, same process: a page cached by the first call would still read "one" here.
  EXPECT_EQ(dashboard_html(module.path()), "two");
  fs::remove(module.path() / "templates/dashboard.html");
  EXPECT_EQ(dashboard_html(module.path()), kFallback);
}

}  // namespace
}  // namespace vantoria::server
