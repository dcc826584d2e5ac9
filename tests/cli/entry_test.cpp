// The entry point: image-path rewrite, dispatch, exit statuses and the fixed texts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/entry.hpp"
#include "cli/tree.hpp"

namespace vantoria::cli {
namespace {

namespace fs = std::filesystem;

// Calls the command-line entry point in process and compares exit status, stdout and stderr with
// fixed expected texts. run_words wraps run in gtest's stream capture and returns the three
// outcomes as a Result for a test to check. The rewrite test calls rewrite_image_path directly
// from inside a temporary folder, because the answer can depend on what exists in the working
// directory. Working directory and environment belong to the whole process, so a test that changes
// them puts them back or clears them before it ends.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// COLUMNS is cleared first so that a width inherited from the calling shell cannot affect the
// compared text. Reading a capture also ends it, so run has to return before either stream is
// fetched.
Result run_words(const Words& words) {
  ::unsetenv("COLUMNS");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = run(words);
  return {status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

TEST(Entry, ImagePathRewrite) {
  const fs::path dir = fs::temp_directory_path() / ("vt_cli_entry_" + std::to_string(::getpid()));
  // Both names exist as folders, yet "photos" gains `read` and "server" does not: a command word
  // wins over a folder of the same name.
  fs::create_directories(dir / "photos");
  fs::create_directories(dir / "server");
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  // car.jpg is not created, so its rewrite cannot rest on the file existing. A slash or backslash
  // is enough to mark a path, and an unexpanded *.jpg counts as well. "nothing" passes through
  // unchanged for the parser to reject. An option in first place stops the rewrite even when an
  // image follows, and an empty list stays empty.
  const std::pair<Words, Words> cases[] = {
      {{"car.jpg"}, {"read", "car.jpg"}},
      {{"car.jpg", "--region", "kr", "--json", "o.json"}, {"read", "car.jpg", "--region", "kr", "--json", "o.json"}},
      {{"photos"}, {"read", "photos"}},
      {{"nothing"}, {"nothing"}},
      {{""}, {"read", ""}},
      {{"server"}, {"server"}},
      {{"--region", "kr", "car.jpg"}, {"--region", "kr", "car.jpg"}},
      {{"*.jpg"}, {"read", "*.jpg"}},
      {{"C:\\images\\car"}, {"read", "C:\\images\\car"}},
      {{"dir/car"}, {"read", "dir/car"}},
      {{}, {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_image_path(in), out) << testing::PrintToString(in);
  // Leaves the folder before deleting it, so the process is not left in a removed directory.
  fs::current_path(old);
  fs::remove_all(dir);
}

TEST(Entry, StatusesAndStreams) {
  struct Case {
    Words words;
    int status;
    std::string out;  // exact stdout, or its first line followed by "..."
  };
  const Case cases[] = {
      {{}, 0, "usage: vantoria-anpr [-h] [--version]\n..."},
      {{"version"}, 0, version_line() + "\n"},
      {{"server"}, 0, std::string(SERVER_HELP) + "\n"},
      // A host that is a port number is refused before the process manager is asked, and the
      // refusal is a failure.
      {{"server", "start", "--host", "8000", "-d"},
       1,
       "\n\u2717 Invalid --host value: '8000'\n   '8000' looks like a port number, not a hostname.\n"
       "   Did you mean: vt-anpr server start --port 8000 ?\n"
       "   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10\n"},
      {{"server", "restart", "--host", " 9000 "},
       1,
       "\n\u2717 Invalid --host: ' 9000 '. Did you mean --port  9000 ?\n"},
      {{"server", "upgrade", "--host", "1"}, 1, "\n\u2717 Invalid --host: '1'. Did you mean --port 1?\n"},
      {{"nothing-here"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Result r = run_words(c.words);
    EXPECT_EQ(r.status, c.status);
    // A trailing "..." is cut off and the rest must be a prefix of the output: rfind with position
    // 0 can match only at the start.
    if (c.out.size() > 3 && c.out.substr(c.out.size() - 3) == "...") {
      EXPECT_EQ(r.out.rfind(c.out.substr(0, c.out.size() - 3), 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    // Status 2 must explain itself on stderr, while statuses 0 and 1 leave stderr empty, so the
    // --host refusals print on stdout.
    EXPECT_EQ(r.err.empty(), c.status != 2) << r.err;
  }
}

TEST(Entry, ModelInfoIsFixedText) {
  ::setenv("VANTORIA_ANPR_HOME", "/nonexistent/vantoria-home", 1);
  // The home setting names a folder that does not exist, and the expected text still shows
  // ~/.vantoria/anpr/, so the text follows neither the setting nor the disk.
  const Result r = run_words({"model-info"});
  ::unsetenv("VANTORIA_ANPR_HOME");
  const std::string eq(55, '='), dash(55, '-');
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nVantoria ANPR v" + std::string(package_version()) + " \u2014 Model Info\n" + eq +
                       "\n\n\u2605 V17 MODELS\n" + dash +
                       "\n\n  Detector (--detector-model):\n    \u2022 320p_fp32\n    \u2022 640p_fp32 (default)\n\n"
                       "  OCR (--ocr-model):\n    \u2022 fp32 (default)\n    \u2022 int8\n\n"
                       "  Model files are downloaded once into the data home ~/.vantoria/anpr/.\n"
                       "  After that they run offline; copy that folder to an offline machine.\n\n\n"
                       "Regions (--region)\n" +
                       dash +
                       "\n"
                       "    eup      Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)\n"
                       "    na       North America (US, CA, MX)\n"
                       "    kr       Korea\n"
                       "    cn       China\n"
                       "    jp       Japan\n"
                       "    univ     Universal (default)\n"
                       "  Also accepts 2-letter codes (de, us, au) or names (germany, korea)\n\n\n"
                       "Backends (--backend)\n" +
                       dash +
                       "\n"
                       "    cpu        Default, all platforms\n"
                       "    cuda       NVIDIA GPU (requires onnxruntime-gpu)\n"
                       "    directml   Windows GPU (requires onnxruntime-directml)\n\n\n"
                       "Examples\n" +
                       dash +
                       "\n"
                       "  vt-anpr photo.jpg\n"
                       "  vt-anpr photo.jpg --region kr\n"
                       "  vt-anpr photo.jpg --detector-model 320p_fp32 --ocr-model fp32\n"
                       "  vt-anpr photo.jpg --backend cuda\n"
                       "  vt-anpr *.jpg --json results.json\n");
}

}  // namespace
}  // namespace vantoria::cli
