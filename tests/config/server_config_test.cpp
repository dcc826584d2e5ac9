/*
 * Tests how the server configuration is built from defaults, the YAML file and environment
 * overrides, and how it is written back. Loading merges the three in that order; saving and
 * updating must keep override values out of the file, hold it at mode 0600 and leave the old one
 * whole on failure. Many checks compare dumps, so key order and number types count as well as
 * values. Python reads the written files back as an independent judge, and one test runs threads
 * and forked processes against the same file.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "config/paths.hpp"
#include "config/server_config.hpp"
#include "config_fixture.hpp"

namespace vantoria::config::testing {
namespace {

class ServerConfigTest : public StoreTest {
 protected:
  // Returns the loaded tree and hands back what was printed through `printed`, also when loading
  // throws.
  json load_capturing(std::string& printed, const std::optional<fs::path>& p = std::nullopt) {
    ::testing::internal::CaptureStdout();
    json c;
    try {
      c = load_config(p);
    } catch (...) {
      // The capture must end on this path too, since googletest allows only one at a time and the
      // next one would abort the program.
      printed = ::testing::internal::GetCapturedStdout();
      throw;
    }
    printed = ::testing::internal::GetCapturedStdout();
    return c;
  }
};

TEST_F(ServerConfigTest, DefaultsHoldTheSectionsAndKeysInOrder) {
  const std::string dir = config_dir().string();
  // The dump comparison is strict about types: 12.0 must not turn into 12, nor a false into a 0.
  const json expected = json::parse(R"({
    "server": {"host": "127.0.0.1", "port": 8000, "cors_origins": [], "threads": 4},
    "models": {"detector_version": "v17", "detector_model": "640p_fp32", "ocr_version": "v17", "ocr_model": "fp32",
               "region": "univ", "backend": "cpu", "confidence": 0.25},
    "storage": {"save_images": true, "max_history": 1000, "max_logs": 500, "database": ")" +
                                    dir + R"(/server_history.db"},
    "health": {"enabled": true, "interval": 30, "max_failures": 3},
    "mmc": {"enabled": true, "backend": "cloud", "api_secret": "",
            "local": {"model_path": "", "mmproj_path": "", "server_url": "", "n_gpu_layers": 99, "ctx": 4096,
                      "mmc_expand": 12.0, "target_long": 1280, "hf_endpoint": "", "allow_download": true}},
    "logging": {"level": "info", "file": ")" +
                                    dir + R"(/logs/server.log"}})");
  EXPECT_EQ(get_default_config().dump(), expected.dump());
}

TEST_F(ServerConfigTest, SavedDefaultsAreOwnerOnlyAndReadBackExactly) {
  const fs::path p = save_default_config();
  EXPECT_EQ(p, config_file());
  EXPECT_EQ(mode_of(p), 0600u);
  // Shows that the written YAML means the same to Python, including strings that would turn into
  // another type if left unquoted.
  EXPECT_EQ(python_safe_load(p).dump(), get_default_config().dump());
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 1);
}

TEST_F(ServerConfigTest, LoadSaveLoadKeepsOrderTypesAndUnknownKeys) {
  // The quoted numbers must stay strings through the round trip, and zeta's keys must stay in the
  // order b, a.
  write_all(config_file(),
            "zeta: {b: 1, a: [x, '2']}\n"
            "server:\n  extra: '8000'\n  port: 9000\n  cors_origins: [http://a, http://b]\n"
            "mmc:\n  local:\n    mmc_expand: 3.0\n    n_gpu_layers: '99'\n  note: yes\n");
  const json first = load_config();
  EXPECT_EQ(first["server"]["port"], 9000);
  EXPECT_EQ(first["server"]["cors_origins"], json({"http://a", "http://b"}));
  EXPECT_EQ(first["server"]["extra"], "8000");
  // Unknown sections come after the default ones although zeta stands first in the file, because
  // merging appends new keys to the defaults.
  EXPECT_EQ(first.back(), json::parse(R"({"b": 1, "a": ["x", "2"]})"));
  save_config(first);
  EXPECT_EQ(mode_of(config_file()), 0600u);
  const json second = load_config();
  EXPECT_EQ(second.dump(), first.dump());
  EXPECT_EQ(python_safe_load(config_file()).dump(), first.dump());
}

TEST_F(ServerConfigTest, NoFileGivesDefaultsAndCreatesNothing) {
  std::string printed;
  EXPECT_EQ(load_capturing(printed).dump(), get_default_config().dump());
  EXPECT_EQ(printed, "");
  // Not even the data home may appear just because the configuration was loaded.
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(ServerConfigTest, FileKeysMergeIntoDefaults) {
  write_all(config_file(), "server:\n  port: 9000\n");
  json expected = get_default_config();
  expected["server"]["port"] = 9000;
  EXPECT_EQ(load_config().dump(), expected.dump());

  // An explicit null replaces the whole section and leaves the others alone. An override then has
  // no object to put its key into, so loading raises a TypeError.
  write_all(config_file(), "mmc: null\n");
  json c = load_config();
  EXPECT_TRUE(c["mmc"].is_null());
  EXPECT_EQ(c["logging"], get_default_config()["logging"]);
  set("ANPR_MMC_BACKEND", "local");
  EXPECT_THROW(load_config(), TypeError);
}

TEST_F(ServerConfigTest, FilesThatCannotBeUsedWarnAndGiveDefaults) {
  const json defaults = get_default_config();
  struct Case {
    const char* text;
    bool warns;
  };
  // Documents that Python treats as false, here empty, null, 0 and an empty list, count as no
  // settings and stay silent. Other non-mappings, broken syntax, object tags, a second document
  // and undecodable bytes print a warning.
  const Case cases[] = {
      {"", false},
      {"null\n", false},
      {"0\n", false},
      {"[]\n", false},
      {"- a\n", true},
      {"plain\n", true},
      {"server: [1, 2\n", true},
      {"a: !!python/object:os.system {}\n", true},
      {"a: 1\n---\nb: 2\n", true},
      {"\xff\xfe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_all(config_file(), c.text);
    std::string printed;
    EXPECT_EQ(load_capturing(printed).dump(), defaults.dump());
    if (c.warns)
      EXPECT_EQ(printed.rfind("Warning: Could not load " + config_file().string() + ": ", 0), 0u) << printed;
    else
      EXPECT_EQ(printed, "");
  }
  // A folder where the file should be is an OS error on reading: warned, not raised.
  fs::remove(config_file());
  fs::create_directories(config_file());
  std::string printed;
  EXPECT_EQ(load_capturing(printed).dump(), defaults.dump());
  EXPECT_NE(printed.find("Is a directory"), std::string::npos) << printed;
}

TEST_F(ServerConfigTest, WarningStillAppliesOverrides) {
  write_all(config_file(), "{{{\n");
  set("ANPR_PORT", "8081");
  std::string printed;
  // Overrides are applied on top of the defaults even after the file was given up.
  EXPECT_EQ(load_capturing(printed)["server"]["port"], 8081);
  EXPECT_FALSE(printed.empty());
}

TEST_F(ServerConfigTest, EnvironmentOverridesConvertAsSpecified) {
  struct Case {
    const char* variable;
    const char* value;
    const char* section;
    const char* key;
    json expected;
  };
  // Integers may have blanks around them, a sign and leading zeros, so "058415" is 58415 in
  // decimal. Confidence "1" must come out as 1.0. The enabled flag is true only for yes, true or 1
  // in any letter case; " yes" is not trimmed and becomes false.
  const Case cases[] = {
      {"ANPR_HOST", "", "server", "host", ""},
      {"ANPR_HOST", " 0.0.0.0 ", "server", "host", " 0.0.0.0 "},
      {"ANPR_PORT", "8080", "server", "port", 8080},
      {"ANPR_PORT", " -12 ", "server", "port", -12},
      {"ANPR_PORT", "058415", "server", "port", 58415},
      {"ANPR_THREADS", "+8", "server", "threads", 8},
      {"ANPR_DETECTOR_VERSION", "v18", "models", "detector_version", "v18"},
      {"ANPR_DETECTOR", "320p_fp32", "models", "detector_model", "320p_fp32"},
      {"ANPR_OCR_VERSION", "v1", "models", "ocr_version", "v1"},
      {"ANPR_OCR", "int8", "models", "ocr_model", "int8"},
      {"ANPR_REGION", "eup", "models", "region", "eup"},
      {"ANPR_BACKEND", "cuda", "models", "backend", "cuda"},
      {"ANPR_CONFIDENCE", "0.5", "models", "confidence", 0.5},
      {"ANPR_CONFIDENCE", "1", "models", "confidence", 1.0},
      {"ANPR_MMC_ENABLED", "YES", "mmc", "enabled", true},
      {"ANPR_MMC_ENABLED", "True", "mmc", "enabled", true},
      {"ANPR_MMC_ENABLED", "1", "mmc", "enabled", true},
      {"ANPR_MMC_ENABLED", "on", "mmc", "enabled", false},
      {"ANPR_MMC_ENABLED", "0", "mmc", "enabled", false},
      {"ANPR_MMC_ENABLED", "", "mmc", "enabled", false},
      {"ANPR_MMC_ENABLED", " yes", "mmc", "enabled", false},
      {"ANPR_MMC_BACKEND", "local", "mmc", "backend", "local"},
      {"ANPR_MMC_SECRET", "s3cret", "mmc", "api_secret", "s3cret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    set(c.variable, c.value);
    const json v = load_config()[c.section][c.key];
    EXPECT_EQ(v.dump(), c.expected.dump());
    // Cleared after each case so that only one override is active at a time.
    unset(c.variable);
  }
}

TEST_F(ServerConfigTest, BadNumbersRaiseValueErrorNamingTheText) {
  // The last two lie outside the signed 64-bit range, the final one by exactly 1 below its
  // minimum. They must be refused and not wrapped or clamped.
  for (auto [variable, value] : {std::pair{"ANPR_PORT", "80a"},
                                 {"ANPR_PORT", ""},
                                 {"ANPR_THREADS", "4.0"},
                                 {"ANPR_CONFIDENCE", "high"},
                                 {"ANPR_PORT", "99999999999999999999"},
                                 {"ANPR_THREADS", "-9223372036854775809"}}) {
    set(variable, value);
    try {
      load_config();
      ADD_FAILURE() << variable << " accepted " << value;
    } catch (const ValueError& e) {
      // The message must quote the rejected text, so an empty value shows up as ''.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + value + "'"), std::string::npos) << e.what();
    }
    unset(variable);
  }
}

TEST_F(ServerConfigTest, SavingNeverWritesOverrideValues) {
  write_all(config_file(), "server:\n  port: 9000\nmmc:\n  api_secret: from-file\n");
  set("ANPR_MMC_SECRET", "env-secret");
  set("ANPR_PORT", "7000");
  set("ANPR_MMC_ENABLED", "no");
  // The tree now holds env-secret, port 7000 and enabled false. On saving, the first two go back
  // to the file's from-file and 9000, and enabled, which the file lacks, to the default true.
  json c = load_config();
  ASSERT_EQ(c["mmc"]["api_secret"], "env-secret");
  c["mmc"]["backend"] = "local";  // a change the caller makes
  save_config(c);
  const std::string text = read_file(config_file());
  EXPECT_EQ(text.find("env-secret"), std::string::npos) << text;
  const json file = python_safe_load(config_file());
  EXPECT_EQ(file["mmc"]["api_secret"], "from-file");
  EXPECT_EQ(file["server"]["port"], 9000);
  EXPECT_EQ(file["mmc"]["enabled"], true);
  // Only override values are held back; the caller's own change is written.
  EXPECT_EQ(file["mmc"]["backend"], "local");

  // Without a file, the defaults stand in for the override values.
  fs::remove(config_file());
  save_config(load_config());
  const json fresh = python_safe_load(config_file());
  EXPECT_EQ(fresh["mmc"]["api_secret"], "");
  EXPECT_EQ(fresh["server"]["port"], 8000);
}

TEST_F(ServerConfigTest, OverrideValuesStayOutWhateverHappensAfterLoading) {
  struct Case {
    const char* name;
    std::function<void()> after_load;
    bool through_update;
  };
  // The environment at save time may no longer hold the value that was loaded, so comparing the
  // tree with the current variables would not be enough to recognise it. Each case is tried with
  // either a full save or an update.
  const Case cases[] = {
      {"unset", [] { ::unsetenv("ANPR_MMC_SECRET"); }, false},
      {"changed", [] { ::setenv("ANPR_MMC_SECRET", "another", 1); }, false},
      {"update with the loaded tree", [] {}, true},
      {"unset, then update", [] { ::unsetenv("ANPR_MMC_SECRET"); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new secret in each round keeps the text search from matching something left by an earlier
    // one.
    const std::string secret = "loaded-secret-" + std::to_string(++n);
    write_all(config_file(), "mmc:\n  api_secret: from-file\n");
    set("ANPR_MMC_SECRET", secret);
    json loaded = load_config();
    ASSERT_EQ(loaded["mmc"]["api_secret"], secret);
    c.after_load();
    // A port that differs in each round, 9101 to 9104, proves that the write took place and was
    // not just skipped.
    loaded["server"]["port"] = 9100 + n;
    c.through_update ? update_config(loaded) : save_config(loaded);
    const std::string text = read_file(config_file());
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(python_safe_load(config_file())["mmc"]["api_secret"], "from-file");
    EXPECT_EQ(python_safe_load(config_file())["server"]["port"], 9100 + n);
    unset("ANPR_MMC_SECRET");
  }
}

TEST_F(ServerConfigTest, ConcurrentUpdatesFromThreadsAndProcessesAllLand) {
  constexpr int kProcesses = 3, kThreads = 4, kEach = 25;
  save_default_config();
  auto updates = [&](const std::string& who) {
    // Every writer uses keys of its own, so nothing is overwritten on purpose. A read, change and
    // write cycle that is not exclusive would lose keys.
    for (int i = 0; i < kEach; ++i) update_config({{"extra", {{who + "_" + std::to_string(i), i}}}}, config_file());
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The children are forked before this test starts its threads, because a child gets only the
    // calling thread and could inherit a lock held by another.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit in both cases, so it never runs the fixture's teardown and
      // cannot delete the folder the parent still uses.
      try {
        updates("p" + std::to_string(p));
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(updates, "t" + std::to_string(t));
  for (auto& t : threads) t.join();
  // The count below is valid only once all children have ended, and a failed update in one of them
  // shows as a non-zero exit status.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // (3 + 4) * 25 = 175 keys must have landed.
  EXPECT_EQ(load_config()["extra"].size(), static_cast<std::size_t>((kProcesses + kThreads) * kEach));
}

TEST_F(ServerConfigTest, OversizedFileIsRefusedWithoutReadingItAll) {
  // The text is valid YAML followed by 2 MiB of comment, so getting port 8000 and not 9000 shows
  // that size alone ruled it out.
  write_all(config_file(), "server: {port: 9000}\n" + std::string(2 << 20, '#'));
  std::string printed;
  EXPECT_EQ(load_capturing(printed)["server"]["port"], 8000);
  EXPECT_EQ(printed, "Warning: Could not load " + config_file().string() + ": [Errno 27] File too large: '" +
                         config_file().string() + "'\n");
  // Loading may fall back to defaults, but an update must fail, as it would otherwise replace a
  // file it never read.
  EXPECT_THROW(update_config({{"server", {{"port", 1}}}}), OSError);
}

TEST_F(ServerConfigTest, UpdateChangesKeysInTheFilesOwnTree) {
  write_all(config_file(), "server:\n  port: 9000\nextra: {k: v}\n");
  set("ANPR_MMC_SECRET", "env-secret");
  set("ANPR_HOST", "0.0.0.0");
  update_config(json::parse(R"({"mmc": {"backend": "local", "enabled": true}})"));
  const json file = python_safe_load(config_file());
  EXPECT_EQ(file["mmc"]["backend"], "local");
  // The update fills in default values for keys the file lacks; the secret and host from the
  // environment do not get in.
  EXPECT_EQ(file["mmc"]["api_secret"], "");
  EXPECT_EQ(file["server"]["host"], "127.0.0.1");
  EXPECT_EQ(file["server"]["port"], 9000);
  EXPECT_EQ(file["extra"], json({{"k", "v"}}));
  EXPECT_EQ(mode_of(config_file()), 0600u);

  // A file that cannot be loaded is reported, not replaced.
  write_all(config_file(), "server: [\n");
  EXPECT_THROW(update_config(json::parse(R"({"mmc": {"backend": "cloud"}})")), ValueError);
  // Writing defaults over a file with a typing error would destroy the user's settings, so its
  // bytes must be unchanged.
  EXPECT_EQ(read_file(config_file()), "server: [\n");
}

TEST_F(ServerConfigTest, SaveDefaultConfigKeepsAnExistingFileAndSkipsOverrides) {
  write_all(config_file(), "server: {port: 1}\n");
  ::chmod(config_file().c_str(), 0644);
  EXPECT_EQ(save_default_config(), config_file());
  EXPECT_EQ(read_file(config_file()), "server: {port: 1}\n");
  // The mode of a file that already exists is left as it was; 0600 applies only when this call
  // creates the file.
  EXPECT_EQ(mode_of(config_file()), 0644u);

  fs::remove(config_file());
  set("ANPR_PORT", "1234");
  set("ANPR_MMC_SECRET", "x");
  save_default_config();
  // What gets written is the plain defaults, although two overrides are set at the time.
  EXPECT_EQ(python_safe_load(config_file()).dump(), get_default_config().dump());
}

TEST_F(ServerConfigTest, SavingReplacesLinksAndWideModesWithoutTouchingTargets) {
  fs::create_directories(config_dir());
  const fs::path target = root_ / "elsewhere.yaml";
  write_all(target, "untouched\n");
  fs::create_symlink(target, config_file());
  // The save must replace the link itself; writing through it would change a file outside the
  // configuration folder.
  save_config(get_default_config());
  EXPECT_EQ(read_file(target), "untouched\n");
  EXPECT_FALSE(fs::is_symlink(config_file()));
  EXPECT_EQ(mode_of(config_file()), 0600u);

  ::chmod(config_file().c_str(), 0666);
  save_config(get_default_config());
  // A save narrows the mode again even when the old file was open to everyone.
  EXPECT_EQ(mode_of(config_file()), 0600u);
}

TEST_F(ServerConfigTest, FailedSaveLeavesTheOldFileWhole) {
  write_all(config_file(), "server: {port: 1}\n");
  json bad = get_default_config();
  // Invalid UTF-8 makes the save fail on its content, before the old file is replaced.
  bad["models"]["region"] = "\xff";
  EXPECT_THROW(save_config(bad), ValueError);
  EXPECT_EQ(read_file(config_file()), "server: {port: 1}\n");

  if (::geteuid() != 0) {  // root writes into read-only folders
    ::chmod(config_dir().c_str(), 0500);
    EXPECT_THROW(save_config(get_default_config()), OSError);
    ::chmod(config_dir().c_str(), 0700);
    EXPECT_EQ(read_file(config_file()), "server: {port: 1}\n");
  }
  // The parent of this path is a regular file, so the folder cannot be created; this fails for
  // root too.
  const fs::path blocked = root_ / "file" / "server_config.yaml";
  write_all(root_ / "file", "not a folder");
  EXPECT_THROW(save_config(get_default_config(), blocked), OSError);
  // No temporary files are left behind; the writers' lock file stays.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(config_dir())) names.push_back(e.path().filename().string());
  // Directory order is unspecified, hence the sort. The lock file's leading dot puts it first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".server_config.yaml.lock", "server_config.yaml"}));
}

TEST_F(ServerConfigTest, DeepMergeReplacesListsAndAppendsNewKeys) {
  json base = json::parse(R"({"a": {"x": 1, "l": [1, 2]}, "b": 2})");
  // Objects merge key by key, so x stays and y is appended. The list [1, 2] becomes [3] and is not
  // joined, the number b gives way to an object, and a null is stored as a value and does not
  // delete the key.
  deep_merge(base, json::parse(R"({"a": {"l": [3], "y": {"z": 1}}, "b": {"m": 1}, "c": null})"));
  EXPECT_EQ(base.dump(), R"({"a":{"x":1,"l":[3],"y":{"z":1}},"b":{"m":1},"c":null})");
}

}  // namespace
}  // namespace vantoria::config::testing
