/*
 * Loads small YAML config files or ready-made JSON trees and checks the typed settings read from
 * them. A value that cannot be read does not fail the load: its Checked field keeps the error and
 * throws it from get(), so shown() turns either outcome into text that a table row can compare.
 * Tests of files write the config file and set the environment before calling
 * load_server_config(), and load again after each change. The loaded config carries both the raw
 * tree and the fields, so the tests that change values look at the two together. The last test
 * reads two further sections straight from trees.
 */
#include <functional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/pycompat.hpp"
#include "config/paths.hpp"
#include "config/server_settings.hpp"
#include "config_fixture.hpp"

namespace vantoria::config::testing {
namespace {

class ServerSettingsTest : public StoreTest {};

// A field as text, or "error: " and the text of the error its reader would meet.
template <class T>
std::string shown(const Checked<T>& field) {
  try {
    // Doubles need a branch of their own because std::to_string would print 30.0 as "30.000000";
    // float_repr gives "30.0", which also keeps a double apart from a whole number.
    if constexpr (std::is_same_v<T, std::string>)
      return field.get();
    else if constexpr (std::is_same_v<T, double>)
      return pycompat::float_repr(field.get());
    else
      return std::to_string(field.get());
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// Gives the bare error text, or an empty string if the field holds a value. It never converts the
// value, so it also takes a Checked section struct, for which shown() would not compile.
template <class T>
std::string error_of(const Checked<T>& field) {
  try {
    field.get();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The separator depends on the text so far being non-empty, so a leading empty item leaves no
// mark: {"", "a"} gives "a", and an empty list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "|") + item;
  return out;
}

TEST_F(ServerSettingsTest, NoFileGivesTheDefaultsAsFieldsAndAsTree) {
  const ServerConfig c = load_server_config();
  // Comparing dumps is stricter than comparing trees: json's == holds 12 and 12.0 equal, while
  // their dumps differ.
  EXPECT_EQ(c.tree.dump(), get_default_config().dump());
  EXPECT_EQ(shown(c.server.host), "127.0.0.1");
  EXPECT_EQ(shown(c.server.port), "8000");
  EXPECT_EQ(shown(c.server.threads), "4");
  EXPECT_EQ(c.server.threads_shown, "4");
  EXPECT_TRUE(c.server.cors_origins.empty());
  EXPECT_TRUE(c.health.enabled);
  EXPECT_EQ(shown(c.health.interval), "30.0");
  // The default interval is a whole number in the tree. The field is a double either way, and this
  // flag keeps the difference.
  EXPECT_FALSE(c.health.interval_is_float);
  EXPECT_EQ(shown(c.health.max_failures), "3");
  EXPECT_EQ(shown(c.database), (config_dir() / "server_history.db").string());
  EXPECT_EQ(c.backend_shown, "cpu");
}

// Each value is read the way its reader always read it; what cannot be read stays that field's
// error, and the fields beside it are still there.
TEST_F(ServerSettingsTest, FieldsFromFilesWithOddValues) {
  using Field = std::function<std::string(const ServerConfig&)>;
  const Field host = [](const ServerConfig& c) { return shown(c.server.host); };
  const Field port = [](const ServerConfig& c) { return shown(c.server.port); };
  const Field threads = [](const ServerConfig& c) { return shown(c.server.threads); };
  const Field threads_shown = [](const ServerConfig& c) { return c.server.threads_shown; };
  const Field origins = [](const ServerConfig& c) { return joined(c.server.cors_origins); };
  const Field enabled = [](const ServerConfig& c) { return std::string(c.health.enabled ? "on" : "off"); };
  const Field interval = [](const ServerConfig& c) {
    // The suffix makes the flag part of the expected text: 0.5 gives "0.5 (real)", while the
    // quoted '45' gives a plain "45.0" because the file held text, not a real number.
    return shown(c.health.interval) + (c.health.interval_is_float ? " (real)" : "");
  };
  const Field failures = [](const ServerConfig& c) { return shown(c.health.max_failures); };
  const Field database = [](const ServerConfig& c) { return shown(c.database); };
  const Field backend = [](const ServerConfig& c) { return c.backend_shown; };
  struct Case {
    const char* file;
    Field field;
    std::string expected;
  };
  const std::string default_db = (config_dir() / "server_history.db").string();
  // Readers differ in strictness. For threads, 2.9 is cut to 2 and the text ' 8' is read as 8,
  // while port cuts 9000.7 to 9000 but refuses the text '9000'. With "threads: lots" the threads
  // field holds the error, threads_shown still gives "lots" and port still reads 9001. A null
  // server section fails host and port, yet threads falls back to 4.
  const Case cases[] = {
      {"server:\n  threads: lots\n  port: 9001\n", threads, "error: invalid literal for int() with base 10: 'lots'"},
      {"server:\n  threads: lots\n  port: 9001\n", threads_shown, "lots"},
      {"server:\n  threads: lots\n  port: 9001\n", port, "9001"},
      {"server:\n  threads: 2.9\n", threads, "2"},
      {"server:\n  threads: ' 8'\n", threads, "8"},
      {"server:\n  threads: 2.5\n", threads_shown, "2.5"},
      {"server:\n  threads: [1]\n", threads, "error: 'threads' must be a number"},
      {"server:\n  port: '9000'\n", port, "error: [json.exception.type_error.302] type must be number, but is string"},
      {"server:\n  port: 9000.7\n", port, "9000"},
      {"server:\n  host: 5\n", host, "error: [json.exception.type_error.302] type must be string, but is number"},
      {"server:\n  host: 0.0.0.0\n", host, "0.0.0.0"},
      {"server: null\n", host, "error: [json.exception.type_error.306] cannot use value() with null"},
      {"server: null\n", port, "error: [json.exception.type_error.306] cannot use value() with null"},
      {"server: null\n", threads, "4"},
      {"server:\n  cors_origins: [a, 1, 2.5, true, null]\n", origins, "a|1|2.5|True|None"},
      {"server:\n  cors_origins: a\n", origins, ""},
      {"health:\n  enabled: 0\n", enabled, "off"},
      {"health:\n  enabled: 'no'\n", enabled, "on"},
      {"health:\n  interval: 0.5\n", interval, "0.5 (real)"},
      {"health:\n  interval: '45'\n", interval, "45.0"},
      {"health:\n  interval: soon\n", interval, "error: could not convert string to float: 'soon'"},
      {"health:\n  max_failures: '2'\n", failures, "2"},
      {"health:\n  max_failures: {}\n", failures, "error: 'max_failures' must be a number"},
      {"health: null\n", failures, "3"},
      {"health: off\n", enabled, "on"},
      {"storage:\n  database: 5\n", database, "5"},
      {"storage: null\n", database, default_db},
      {"models:\n  backend: 1.0\n", backend, "1.0"},
      {"models: [cuda]\n", backend, "cpu"},
  };
  for (const auto& c : cases) {
    // Each row replaces the whole file and loads afresh, so no row depends on the ones before it.
    write_all(config_file(), c.file);
    EXPECT_EQ(c.field(load_server_config()), c.expected) << c.file;
  }
}

TEST_F(ServerSettingsTest, TreesWithoutTheirSectionsRefuseTheFieldsThatNeedThem) {
  // from_tree() takes the tree as it is and does not merge in the defaults. Without sections,
  // host, threads and database hold the missing key as their error, while the health section falls
  // back to enabled.
  const ServerConfig c = ServerConfig::from_tree(json::object());
  const std::string missing = "error: [json.exception.out_of_range.403] key 'server' not found";
  EXPECT_EQ(shown(c.server.host), missing);
  EXPECT_EQ(shown(c.server.threads), missing);
  EXPECT_EQ(shown(c.database), "error: [json.exception.out_of_range.403] key 'storage' not found");
  EXPECT_TRUE(c.health.enabled);
}

TEST_F(ServerSettingsTest, ServerValuesGoIntoTheTreeAndTheFields) {
  // The unreadable threads value must not block a later change: setting 2 replaces both the tree's
  // text and the field's error. The unknown key "extra" has to survive.
  write_all(config_file(), "server:\n  threads: lots\n  extra: kept\n");
  ServerConfig c = load_server_config();
  c.set_server_values("0.0.0.0", 9100, 2);
  EXPECT_EQ(shown(c.server.host), "0.0.0.0");
  EXPECT_EQ(shown(c.server.port), "9100");
  EXPECT_EQ(shown(c.server.threads), "2");
  EXPECT_EQ(c.tree["server"].dump(), R"({"host":"0.0.0.0","port":9100,"cors_origins":[],"threads":2,"extra":"kept"})");

  // Nothing given leaves the tree as it was, a threads value it cannot read included.
  c = load_server_config();
  c.set_server_values(std::nullopt, std::nullopt, std::nullopt);
  // load_config() reads the same file again, which gives an untouched tree to compare with.
  EXPECT_EQ(c.tree.dump(), load_config().dump());

  write_all(config_file(), "server: null\n");
  c = load_server_config();
  // A null section becomes a map holding just the values given. The other defaults are not filled
  // in, so threads is absent from the tree and its field reads 4.
  c.set_server_values("127.0.0.2", 9200, std::nullopt);
  EXPECT_EQ(c.tree["server"].dump(), R"({"host":"127.0.0.2","port":9200})");
  EXPECT_EQ(shown(c.server.threads), "4");

  write_all(config_file(), "server: text\n");
  c = load_server_config();
  // Text cannot take a key, so the json error leaves set_server_values() itself instead of being
  // stored in a field.
  EXPECT_THROW(c.set_server_values(std::nullopt, 9300, std::nullopt), nlohmann::json::type_error);
}

TEST_F(ServerSettingsTest, OverridesReachTheFields) {
  write_all(config_file(), "server:\n  port: 9000\n");
  set("ANPR_PORT", "9100");
  set("ANPR_HOST", "");
  const ServerConfig c = load_server_config();
  EXPECT_EQ(shown(c.server.port), "9100");
  // A variable set to empty text still counts as an override, so the host becomes empty and does
  // not fall back to 127.0.0.1.
  EXPECT_EQ(shown(c.server.host), "");
  set("ANPR_PORT", "91a");
  // A bad override fails the whole load, unlike a bad value in the file, which stays in its field.
  EXPECT_THROW(load_server_config(), ValueError);
}

// The sections the model loader and the enrichment set-up read from the tree as routes leave it.
TEST_F(ServerSettingsTest, ModelsAndMmcSectionsFromLiveTrees) {
  const auto models = [](const json& tree) {
    const auto section = read_models(tree);
    // A missing section gives a single error for the whole row; once the section is read, each
    // field reports its own.
    if (!section.ok()) return "error: " + error_of(section);
    const ModelsSection& m = section.get();
    std::string confidence;
    try {
      // The confidence is a variant that keeps whole and real numbers apart, so 1 shows as "1
      // (whole)" and 0.25 as "0.25".
      confidence = std::visit(
          [](auto v) {
            return std::is_same_v<decltype(v), int> ? std::to_string(v) + " (whole)" : pycompat::float_repr(v);
          },
          m.confidence.get());
    } catch (const std::exception& e) {
      confidence = std::string("error: ") + e.what();
    }
    return shown(m.detector_version) + "," + shown(m.detector_model) + "," + shown(m.ocr_version) + "," +
           shown(m.ocr_model) + "," + shown(m.region) + "," + shown(m.backend) + "," + m.backend_shown() + "," +
           confidence;
  };
  struct Case {
    json tree;
    std::string expected;
  };
  // Values that are not text are shown as JSON, so 17 gives "17" and ["x"] gives "[\"x\"]". A null
  // section is read like an empty map and fails field by field, whereas a tree with no "models"
  // key fails as a whole. When backend is missing its field is an error, but backend_shown() still
  // answers "cpu".
  const Case model_cases[] = {
      {get_default_config(), "v17,640p_fp32,v17,fp32,univ,cpu,cpu,0.25"},
      {json::parse(R"({"models": {"detector_version": 17, "detector_model": null, "ocr_version": "v17",
                     "ocr_model": 1.5, "region": ["x"], "backend": true, "confidence": 1}})"),
       "17,null,v17,1.5,[\"x\"],true,true,1 (whole)"},
      {json::parse(R"({"models": {"region": "eu", "confidence": "high"}})"),
       "error: 'detector_version',error: 'detector_model',error: 'ocr_version',error: 'ocr_model',eu,"
       "error: 'backend',cpu,error: confidence must be a number"},
      {json::parse(R"({"models": null})"),
       "error: 'detector_version',error: 'detector_model',error: 'ocr_version',error: 'ocr_model',error: 'region',"
       "error: 'backend',cpu,error: 'confidence'"},
      {json::parse(R"({"server": {}})"), "error: 'models'"},
  };
  for (const auto& c : model_cases) EXPECT_EQ(models(c.tree), c.expected) << c.tree.dump();

  const auto mmc = [](const json& tree) {
    try {
      const MmcSection& m = read_mmc(tree).get();
      return std::string(m.enabled ? "on," : "off,") + shown(m.backend) + "," + m.api_secret + "," + m.local.dump();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  // An empty text or 0 as backend means the default "cloud", and "LOCAL" is lowered to "local",
  // but 5 is refused within its own field. An empty list for local becomes {}, while the text
  // "path" is kept as it is. A missing section gives defaults; a null one is an error.
  const Case mmc_cases[] = {
      {get_default_config(),
       R"(on,cloud,,{"model_path":"","mmproj_path":"","server_url":"","n_gpu_layers":99,)"
       R"("ctx":4096,"mmc_expand":12.0,"target_long":1280,"hf_endpoint":"","allow_download":true})"},
      {json::parse(R"({"mmc": {"enabled": 0, "backend": 5}})"), "off,error: mmc.backend must be a text,,{}"},
      {json::parse(R"({"mmc": {"backend": "LOCAL", "api_secret": 12, "local": {"ctx": 8}}})"),
       R"(on,local,12,{"ctx":8})"},
      {json::parse(R"({"mmc": {"backend": "", "api_secret": null, "local": []}})"), "on,cloud,,{}"},
      {json::parse(R"({"mmc": {"backend": 0, "local": "path"}})"), R"(on,cloud,,"path")"},
      {json::parse(R"({"mmc": "not a map"})"), "error: the mmc section must be a map"},
      {json::parse(R"({"mmc": null})"), "error: the mmc section must be a map"},
      {json::object(), "on,cloud,,{}"},
  };
  for (const auto& c : mmc_cases) EXPECT_EQ(mmc(c.tree), c.expected) << c.tree.dump();
}

}  // namespace
}  // namespace vantoria::config::testing
