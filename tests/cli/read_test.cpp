// The read command with a stand-in recogniser: collection, filter, printed lines, output naming,
// the JSON file; and process_image's refusals that come before any model loads.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "cli/console.hpp"
#include "cli/read_command.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"

namespace vantoria::cli {
namespace {

namespace fs = std::filesystem;

// Builds one record of the kind the recogniser returns. ordered_json keeps keys in insertion
// order, and the JSON file test compares the saved text byte for byte, so the order of these
// assignments matters.
ordered_json plate(const std::string& text, double conf, std::vector<int> box = {4, 20, 40, 30}) {
  ordered_json r = ordered_json::object();
  r["ocr_text"] = text;
  r["ocr_conf"] = conf;
  r["bbox"] = box;
  r["bbox_conf"] = 0.9;
  return r;
}

// Gives each test its own empty folder as the working directory, so relative names such as "a.jpg"
// work and tests don't see each other's files. The process id and test name keep parallel runs
// apart.
class ReadCommand : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vt_cli_read_" + std::to_string(::getpid()) + "_" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    // Step out before deleting: the working directory belongs to the whole process, and the next
    // SetUp reads it with current_path(), which fails once that folder is gone.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // Writes a real grey picture whose format follows the extension. The path is made absolute first
  // because a bare name has an empty parent, which create_directories cannot make. The ASSERT
  // leaves only this helper, so the calling test carries on after a failure.
  void image(const fs::path& path, int width = 64, int height = 48) {
    fs::create_directories(fs::absolute(path).parent_path());
    cv::Mat m(height, width, CV_8UC3, cv::Scalar(90, 90, 90));
    ASSERT_TRUE(cv::imwrite(path.string(), m)) << path;
  }

  struct Run {
    std::string out;
    int status = 0;
    std::vector<std::string> recognised;  // file names handed to the recogniser
  };

  // Runs read with `words` after the command word; plates come from `plates` by file name.
  Run read(Words inputs, std::map<std::string, std::string> options = {},
           std::map<std::string, std::vector<ordered_json>> plates = {}) {
    ReadOptions args;
    args.input = std::move(inputs);
    for (const auto& [k, v] : options) {
      if (k == "confidence")
        args.confidence = std::stod(v);
      else if (k == "output")
        args.output = v;
      else if (k == "json")
        args.json = v;
      else
        ADD_FAILURE() << "no option " << k;
    }
    Run run;
    // The lambda fills `run` by reference and notes the name before any throw, so files starting
    // with "broken" are recorded too. Plates are looked up by bare file name: one/sample.jpg and
    // two/sample.jpg would get the same ones.
    Recognizer fake = [&](const std::string& path, const ReadOptions&) {
      const std::string name = fs::path(path).filename().string();
      run.recognised.push_back(name);
      if (name.rfind("broken", 0) == 0) throw ValueError("Failed to load image");
      const auto it = plates.find(name);
      return it == plates.end() ? std::vector<ordered_json>{} : it->second;
    };
    testing::internal::CaptureStdout();
    // An ExitRequest is how the command ends with a status; a plain return leaves 0. Catching it
    // here lets the captured text be collected in both cases.
    try {
      cmd_read(args, fake);
    } catch (const ExitRequest& exit) {
      run.status = exit.status;
    }
    run.out = testing::internal::GetCapturedStdout();
    return run;
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  fs::path old_cwd_;
};

TEST_F(ReadCommand, PrintsEachImageFilterAndTotals) {
  image("a.jpg");
  std::ofstream("notes.txt") << "x";
  // The limit is inclusive: at 0.5 the plate with 0.50 stays and the one with 0.49 goes, giving 2
  // of 4. Skipped words are reported first and are not counted as images.
  const Run run =
      read({"a.jpg", "missing.jpg", "notes.txt"}, {},
           {{"a.jpg", {plate("AB12CDE", 0.95), plate("XY34FGH", 0.5), plate("LOW", 0.49), plate("ONE", 0.01)}}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "Skip: missing.jpg\n"
            "Skip: notes.txt\n"
            "Processing 1 images | 640p_fp32/fp32 | Conf: 0.5\n"
            "a.jpg: 2 plates: AB12CDE (0.95), XY34FGH (0.50)\n"
            "\n"
            "Total: 2 plates from 1 images\n");

  const Run strict = read({"a.jpg"}, {{"confidence", "0.7"}}, {{"a.jpg", {plate("MID", 0.6)}}});
  EXPECT_EQ(strict.out,
            "Processing 1 images | 640p_fp32/fp32 | Conf: 0.7\na.jpg: No plates\n\nTotal: 0 plates from 1 images\n");
}

TEST_F(ReadCommand, NoValidFilesEndsWithStatus1) {
  std::ofstream("notes.txt") << "x";
  fs::create_directories("empty");
  // The pattern is taken literally, not expanded. An empty folder adds nothing and gets no Skip
  // line, so four words give three Skip lines.
  const Run run = read({"missing.jpg", "notes.txt", "*.jpg", "empty"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Skip: missing.jpg\nSkip: notes.txt\nSkip: *.jpg\nNo valid files\n");
}

TEST_F(ReadCommand, CollectsFoldersByExtensionThenNameWithoutSubFolders) {
  for (const char* name : {"pics/b.jpg", "pics/a.jpg", "pics/c.JPG", "pics/e.png", "pics/f.tif", "pics/g.tiff",
                           "pics/sub/h.jpg", "pics/.jpg"})
    image(name);
  image("pics/d.Jpg");
  image("car.JPG");
  // The folder gives seven files: the jpg names, then png, tiff and tif, which puts g.tiff before
  // f.tif. Mixed-case d.Jpg is left out of the folder's list but accepted when named itself. With
  // d.Jpg, car.JPG and a.jpg named singly the count is 10; a.jpg is read twice because repeats are
  // kept.
  const Run run = read({"pics", "pics/d.Jpg", "car.JPG", ".jpg", "pics/a.jpg"});
  EXPECT_EQ(run.recognised, (std::vector<std::string>{".jpg", "a.jpg", "b.jpg", "c.JPG", "e.png", "g.tiff", "f.tif",
                                                      "d.Jpg", "car.JPG", "a.jpg"}));
  EXPECT_NE(run.out.find("Skip: .jpg\n"), std::string::npos);
  EXPECT_NE(run.out.find("Processing 10 images"), std::string::npos);
}

TEST_F(ReadCommand, RecognitionAndSaveErrorsStayWithTheirImage) {
  image("a.jpg");
  image("broken.jpg");
  // No folder "annotated" exists and the word has no trailing slash, so it counts as a file name.
  // With two images the copy is named detected_a plus that name's extension, which is empty, and
  // the save fails. The JSON file is still written.
  const Run run = read({"a.jpg", "broken.jpg"}, {{"output", "annotated"}, {"json", "r.json"}},
                       {{"a.jpg", {plate("AB12CDE", 0.95)}}});
  EXPECT_EQ(run.out,
            "Processing 2 images | 640p_fp32/fp32 | Conf: 0.5\n"
            "a.jpg: 1 plates: AB12CDE (0.95)\n"
            "Error: could not write detected_a for a.jpg: no file extension to choose the image format by\n"
            "broken.jpg: Error: Failed to load image\n"
            "\n"
            "Results saved to: " +
                (root_ / "r.json").string() +
                "\n"
                "\n"
                "Total: 1 plates from 2 images\n");
  EXPECT_FALSE(fs::exists("annotated"));
  // No marked copy was written although they were asked for.
  EXPECT_EQ(run.status, 1);
  const auto saved = json::loads(slurp("r.json"));
  // One record, not two: the broken image contributes none. The path of a.jpg is stored in full
  // although the input was relative.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["filename"], (root_ / "a.jpg").string());
}

TEST_F(ReadCommand, FolderOutputsAreCreatedAndWriteFailuresNameImageAndPath) {
  image("imgs/a.jpg");
  image("imgs/b.png");
  struct Case {
    Words inputs;
    std::string output;
    int status;
    std::vector<std::string> lines;  // printed lines that must appear
    std::vector<std::string> written;
  };
  // The last case has two faults, a missing folder and an unknown extension; the extension is the
  // one reported. A single input uses the output path as given, while several inputs turn
  // out/x.png into out/detected_a.png and out/detected_b.png.
  const Case cases[] = {
      // A path ending in "/" is a folder, made when missing, for one image or several.
      {{"imgs"},
       "marked/",
       0,
       {"  \u2192 Saved: detected_a.jpg", "  \u2192 Saved: detected_b.png"},
       {"marked/detected_a.jpg", "marked/detected_b.png"}},
      {{"imgs/a.jpg"}, "deep/er/", 0, {"  \u2192 Saved: detected_a.jpg"}, {"deep/er/detected_a.jpg"}},
      // A file name in a missing folder: the image and the path are named, no temporary name.
      {{"imgs/a.jpg", "imgs/b.png"},
       "out/x.png",
       1,
       {"Error: could not write out/detected_a.png for a.jpg: no folder out",
        "Error: could not write out/detected_b.png for b.png: no folder out"},
       {}},
      {{"imgs/a.jpg"},
       "nowhere/x.gif",
       1,
       {"Error: could not write nowhere/x.gif for a.jpg: unknown file extension: .gif"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // No plates are supplied, so this also shows that images without a find still get their copy.
    const Run run = read(c.inputs, {{"output", c.output}});
    EXPECT_EQ(run.status, c.status) << run.out;
    for (const auto& line : c.lines) EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << "\n" << run.out;
    EXPECT_EQ(run.out.find(".part"), std::string::npos) << run.out;
    for (const auto& w : c.written) EXPECT_TRUE(fs::is_regular_file(w)) << w;
  }
  EXPECT_FALSE(fs::exists("out"));
}

TEST_F(ReadCommand, NamesOutputsAndNeverOverwritesWithinARun) {
  image("one/sample.jpg", 64, 48);
  image("two/sample.jpg", 32, 24);
  image("a.png");
  fs::create_directories("annotated");
  fs::create_directories("results");
  struct Case {
    Words inputs;
    std::string output;
    std::vector<std::string> written;
  };
  // Into a folder, each copy keeps its source's extension; with a file name, several images take
  // that name's extension, so sample.jpg becomes detected_sample.png. A name already used in the
  // run gets _2, even when another image came in between, as in the third case.
  const Case cases[] = {
      {{"a.png"}, "out.png", {"out.png"}},
      {{"one/sample.jpg", "two/sample.jpg", "a.png"},
       "annotated",
       {"annotated/detected_sample.jpg", "annotated/detected_sample_2.jpg", "annotated/detected_a.png"}},
      {{"one/sample.jpg", "a.png", "two/sample.jpg"},
       "results/out.png",
       {"results/detected_sample.png", "results/detected_a.png", "results/detected_sample_2.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const Run run = read(c.inputs, {{"output", c.output}}, {{"a.png", {plate("AB12CDE", 0.9)}}});
    std::string saved_lines;
    for (const auto& w : c.written) {
      EXPECT_TRUE(fs::is_regular_file(w)) << w;
      saved_lines += "  \u2192 Saved: " + fs::path(w).filename().string() + "\n";
    }
    std::string printed;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("Saved: ") != std::string::npos) printed += line + "\n";
    EXPECT_EQ(printed, saved_lines);
  }
  // Sizes follow their sources: the second sample was not written over the first.
  EXPECT_EQ(cv::imread("annotated/detected_sample.jpg").cols, 64);
  EXPECT_EQ(cv::imread("annotated/detected_sample_2.jpg").cols, 32);
}

TEST_F(ReadCommand, JsonFileIsPythonsLayoutAndAFailedWriteKeepsTheOldFile) {
  image("a.jpg");
  const Run run = read({"a.jpg"}, {{"json", "r.json"}},
                       {{"a.jpg", {plate("\xEC\x84\x9C\xEC\x9A\xB8 12", 0.87), plate("B", 1.0, {1, 2, 3, 4})}}});
  const std::string file = (root_ / "a.jpg").string();
  EXPECT_EQ(slurp("r.json"),
            "[\n  {\n    \"ocr_text\": \"\\uc11c\\uc6b8 12\",\n    \"ocr_conf\": 0.87,\n    \"bbox\": [\n      4,\n"
            "      20,\n      40,\n      30\n    ],\n    \"bbox_conf\": 0.9,\n    \"filename\": \"" +
                file +
                "\"\n  },\n  {\n    \"ocr_text\": \"B\",\n    \"ocr_conf\": 1.0,\n    \"bbox\": [\n      1,\n      2,\n"
                "      3,\n      4\n    ],\n    \"bbox_conf\": 0.9,\n    \"filename\": \"" +
                file + "\"\n  }\n]");

  read({"a.jpg"}, {{"json", "empty.json"}});
  EXPECT_EQ(slurp("empty.json"), "[]");

  // A folder where the file would go: the write fails, nothing of the earlier file is lost.
  fs::create_directories("blocked.json");
  const Run failed = read({"a.jpg"}, {{"json", "blocked.json"}}, {{"a.jpg", {plate("X", 0.9)}}});
  EXPECT_NE(failed.out.find("\nError: Failed to save JSON results\n\nTotal: 1 plates from 1 images\n"),
            std::string::npos)
      << failed.out;
  EXPECT_TRUE(fs::is_directory("blocked.json"));
  // The four entries are a.jpg, r.json, empty.json and the blocked.json folder; a fifth would be a
  // leftover.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator{}), 4);  // no temporary left
}

TEST(ValidateFilePath, ResolvesOrRefuses) {
  const fs::path dir = fs::temp_directory_path() / ("vt_cli_validate_" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder");
  for (const char* name : {"car.JPG", "a.", ".jpg", "x.tiff", "notes.txt"}) std::ofstream(dir / name) << "x";
  fs::create_symlink(dir / "car.JPG", dir / "link.jpg");
  // std::filesystem sees no extension in ".jpg", a leading dot being part of the name, so it is
  // refused here though the folder listing above collects one. A link resolves to its target, a
  // folder passes, and an empty word means the current folder.
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {(dir / "car.JPG").string(), dir / "car.JPG"},
      {(dir / "link.jpg").string(), dir / "car.JPG"},
      {(dir / "x.tiff").string(), dir / "x.tiff"},
      {(dir / "folder" / ".." / "folder").string(), dir / "folder"},
      {(dir / "a.").string(), std::nullopt},
      {(dir / ".jpg").string(), std::nullopt},
      {(dir / "notes.txt").string(), std::nullopt},
      {(dir / "missing.jpg").string(), std::nullopt},
      {"", fs::current_path()},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(validate_file_path(word), expected) << word;
  fs::remove_all(dir);
}

TEST(ProcessImage, RefusesOptionsBeforeLoadingAnyModel) {
  struct Case {
    ReadOptions options;
    std::string message;
  };
  ReadOptions region, detector;
  region.region = "xx";
  detector.detector_model = "1080p_fp32";
  const Case cases[] = {
      {region,
       "Unsupported region 'xx'. Use a 2-letter country code (de, kr, us...), country name (germany, korea...), or "
       "region (eu, na, kr, cn, jp, univ)."},
      {detector, "Invalid model: 1080p_fp32"},
  };
  // The image path does not exist either, so getting the option's message shows that the options
  // are judged before the file is missed.
  for (const auto& c : cases) {
    try {
      process_image("/nonexistent/a.jpg", c.options);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vantoria::cli
