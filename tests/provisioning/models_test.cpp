/*
 * Tests the fetching and checking of model files against a local HTTPS store whose replies are
 * scripted per path. The fixture points the data home, store address and certificate bundle at
 * that server, writes a manifest for three files and captures the progress output. Downloads
 * mostly run through the public functions; the tests then compare the files on disk, the requests
 * the server counted and the exact messages. These settings are global to the process, so the
 * fixture resets them after each test. A few tests at the end check names and folders without a
 * server.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/console.hpp"
#include "common/files.hpp"
#include "provisioning/data_home.hpp"
#include "provisioning/models.hpp"
#include "provisioning/v17_store.hpp"
#include "support/https_server.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace vantoria;
using namespace vantoria::provisioning;
using test_support::HttpsServer;
using test_support::ScriptedResponse;

namespace {

constexpr const char* kModel = "vantoria_anpr_r_v17_fp32.dat";
constexpr const char* kConfig = "vantoria_anpr_r_v17_fp32_config.dat";
constexpr const char* kDetector = "vantoria_anpr_d_v17_640p_fp32.dat";

// Gives the digest in lower-case hex, the form the manifest needs: the cache check also compares
// the case of the letters.
std::string sha256_of(const std::string& bytes) {
  files::Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

using test::read_file;
using test::write_file;

// Makes n repeatable bytes, (i * 31 + seed) mod 256, so seed 1 begins 1, 32, 63. Files with
// different seeds differ from the first byte on.
std::string patterned(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

class Provisioning : public ::testing::Test {
 protected:
  HttpsServer server;
  fs::path home;
  std::string progress;
  // Three pieces of 1 MiB, so the progress line shows whole thirds.
  std::string model = patterned(3 * 1048576, 1);
  std::string config = R"({"vocab": ["<pad>"]})";
  std::string detector = patterned(5000, 7);

  void SetUp() override {
    // Has to be set before write_manifest, because folder() is built from it and must lie in the
    // data home named by the variable below.
    home = server.work_dir() / "home";
    set_env("VANTORIA_ANPR_HOME", home.string());
    set_env("VANTORIA_ANPR_STORE_URL", store_url());
    set_env("VANTORIA_ANPR_CA_BUNDLE", server.ca_bundle_path().string());
    // The empty list means no shipped folders at all, so a file can come only from the data home
    // or the store.
    set_shipped_model_dirs(std::vector<fs::path>{});
    // The models the program ships are not part of these cases.
    set_record_source(manifest_record_source(nlohmann::ordered_json::object()));
    set_network_timeout(std::chrono::seconds(5));
    // The writer holds a pointer to this fixture, so TearDown has to take it out again before the
    // fixture is destroyed.
    console::set_writer([this](std::string_view s) { progress.append(s); });
    write_manifest({{kModel, model}, {kConfig, config}, {kDetector, detector}});
    serve(kModel, model);
    serve(kConfig, config);
    serve(kDetector, detector);
  }

  void TearDown() override {
    console::set_writer({});
    set_network_timeout(std::nullopt);
    // nullopt brings back the default folders, unlike the empty list in SetUp, which switches them
    // off.
    set_shipped_model_dirs(std::nullopt);
    set_record_source(nullptr);
    ::unsetenv("VANTORIA_ANPR_HOME");
    ::unsetenv("VANTORIA_ANPR_STORE_URL");
    ::unsetenv("VANTORIA_ANPR_CA_BUNDLE");
  }

  std::string store_url() const { return server.base_url() + "/data/v17/"; }
  // g3 stands for the generation 3 that write_manifest puts into each record. The two must change
  // together, or the program asks for a path that is not routed.
  static std::string store_path(const std::string& name) { return "/data/v17/g3/" + name; }
  fs::path folder() const { return home / "models" / "v17"; }

  // Replaces the whole manifest, so files left out of the argument have no record afterwards. The
  // query is the part that must reappear in the request to the store.
  void write_manifest(const std::vector<std::pair<std::string, std::string>>& files) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (auto& [name, bytes] : files)
      m[name] = {{"size", bytes.size()}, {"sha256", sha256_of(bytes)}, {"gen", 3}, {"query", "sig=s3cr3t"}};
    write_file(folder() / "manifest.json", m.dump());
  }

  void serve(const std::string& name, const std::string& bytes) { server.route(store_path(name), {.body = bytes}); }

  // Adds up the requests for the three model files only; redirect targets are not included.
  int fetches() const {
    return server.hits(store_path(kModel)) + server.hits(store_path(kConfig)) + server.hits(store_path(kDetector));
  }

  // Lists files whose names contain .part, the mark of an unfinished transfer. A folder that does
  // not exist gives an empty list, because the iterator is handed an error code and does not
  // throw.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder(), ec))
      if (e.path().filename().string().find(".part") != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  // Runs f and returns the text of its ValueError. Another exception, or none, gives a text that
  // matches no expected message, so the failed comparison itself tells what happened.
  static std::string message_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const ValueError& e) {
      // typeid looks at the object actually thrown, so a subclass of ValueError fails here even
      // though the catch clause accepts it.
      EXPECT_EQ(typeid(e), typeid(ValueError)) << "the internal kind must not leave";
      return e.what();
    } catch (const std::exception& e) {
      return std::string("not a ValueError: ") + e.what();
    }
    return "no error";
  }
};

TEST_F(Provisioning, FetchesTheReaderPairOnceWithItsProgressLine) {
  // One reader name stands for two files, the model and its configuration, returned in that order.
  auto paths = download_anpr_ocr_v17_model("v17_fp32.dat");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], (folder() / kModel).string());
  EXPECT_EQ(paths[1], (folder() / kConfig).string());
  EXPECT_EQ(read_file(paths[0]), model);
  EXPECT_EQ(read_file(paths[1]), config);
  std::string m = std::string("\r") + kModel, c = std::string("\r") + kConfig;
  // Percentages are cut and not rounded, so two thirds show as 66. The configuration is only a few
  // bytes long: it shows as 0.0 MB but still reaches 100%. The line break comes once, after the
  // last piece.
  EXPECT_EQ(progress, m + ": 1.0/3.0 MB (33%)" + m + ": 2.0/3.0 MB (66%)" + m + ": 3.0/3.0 MB (100%)\n" + c +
                          ": 0.0/0.0 MB (100%)\n");
  // The signed query from the record reaches the store.
  EXPECT_EQ(server.targets().front(), store_path(kModel) + "?sig=s3cr3t");
  EXPECT_TRUE(leftovers().empty());

  progress.clear();
  // Another spelling of the same name finds both files matching their records, so the count stays
  // at 2 and nothing is printed.
  EXPECT_EQ(download_anpr_ocr_v17_model("fp32"), paths);
  EXPECT_EQ(fetches(), 2);
  EXPECT_EQ(progress, "");
}

TEST_F(Provisioning, FailedTransfersKeepTheEarlierFileAndLeaveNoTemporary) {
  const std::string couldnt =
      std::string("Could not download ") + kDetector + ". Check the internet connection and run again.";
  const std::string altered = std::string("The download of ") + kDetector + " was incomplete or altered. Run again.";
  std::string changed = detector;
  // Flips one bit and keeps the length at 5000, so the size check passes and only the digest can
  // tell.
  changed[4321] ^= 1;
  struct Case {
    const char* what;
    ScriptedResponse response;
    std::string message;
    // Whether console output is expected. It is for the replies with status 200, whose body starts
    // to arrive, and not for a refused redirect or an error status.
    bool prints;
  } cases[] = {
      {"redirect to http", {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/x.dat"}}}, couldnt, false},
      {"404", {.status = 404, .body = "missing"}, couldnt, false},
      {"403", {.status = 403, .body = "denied"}, couldnt, false},
      {"one byte short", {.body = detector.substr(0, detector.size() - 1)}, altered, true},
      {"one byte long", {.body = detector + "x"}, altered, true},
      {"one byte altered", {.body = changed}, altered, true},
      {"connection closed early", {.body = detector, .cut_after = 1000}, altered, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string earlier = "an earlier file that no longer matches";
    // The earlier file fails its check, which sets off the download, and it must still be there
    // unchanged when that download fails.
    write_file(folder() / kDetector, earlier);
    server.route(store_path(kDetector), c.response);
    progress.clear();
    EXPECT_EQ(message_of([] { download_anpr_detector_v17_model("640p_fp32"); }), c.message);
    EXPECT_EQ(read_file(folder() / kDetector), earlier);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(!progress.empty(), c.prints) << progress;
    if (c.prints) {
      // The progress line is ended on failure too, so whatever is printed next starts on a line of
      // its own.
      EXPECT_EQ(progress.back(), '\n');
    }
    EXPECT_EQ(progress.find("(101%)"), std::string::npos);
  }
}

TEST_F(Provisioning, LongBodyStopsAtTheCrossingPiece) {
  // One byte beyond three whole pieces: the fourth piece is neither written nor shown.
  server.route(store_path(kModel), {.body = model + "x"});
  // The size limit is passed in the fourth piece, after three good ones have been shown, and the
  // result is reported like any other altered file.
  EXPECT_EQ(message_of([] { download_anpr_ocr_v17_model("fp32"); }),
            std::string("The download of ") + kModel + " was incomplete or altered. Run again.");
  std::string m = std::string("\r") + kModel;
  EXPECT_EQ(progress, m + ": 1.0/3.0 MB (33%)" + m + ": 2.0/3.0 MB (66%)" + m + ": 3.0/3.0 MB (100%)\n");
  // Nothing stood here before, so a refused body must not appear under the final name.
  EXPECT_FALSE(fs::exists(folder() / kModel));
}

TEST_F(Provisioning, RedirectsAreFollowedOnlyToHttpsAndAtMostTen) {
  server.route("/elsewhere.dat", {.body = detector});
  // The scheme may be written in capitals.
  server.route(store_path(kDetector),
               {.status = 302,
                .headers = {{"Location", "HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/elsewhere.dat"}}});
  EXPECT_EQ(download_anpr_detector_v17_model("640p_fp32"), (folder() / kDetector).string());
  EXPECT_EQ(server.hits("/elsewhere.dat"), 1);

  // With the file still in place the cache check would succeed and the redirects below would not
  // be followed.
  fs::remove(folder() / kDetector);
  server.route(store_path(kDetector), {.status = 302, .headers = {{"Location", "/hop"}}});
  // /hop points back to itself. The store's redirect is the first one followed and leads to the
  // first hit; the tenth one followed leads to the tenth hit, whose own redirect is then refused.
  server.route("/hop", {.status = 307, .headers = {{"Location", "/hop"}}});
  EXPECT_EQ(message_of([] { download_anpr_detector_v17_model("640p_fp32"); }),
            std::string("Could not download ") + kDetector + ". Check the internet connection and run again.");
  EXPECT_EQ(server.hits("/hop"), 10);
}

TEST_F(Provisioning, UntrustedCertificateOrStalledStoreFails) {
  const std::string couldnt =
      std::string("Could not download ") + kDetector + ". Check the internet connection and run again.";
  ::unsetenv("VANTORIA_ANPR_CA_BUNDLE");
  // With the bundle variable unset the test server's certificate cannot be verified, so the
  // transfer fails before anything is printed.
  EXPECT_EQ(message_of([] { download_anpr_detector_v17_model("640p_fp32"); }), couldnt);
  EXPECT_EQ(progress, "");

  set_env("VANTORIA_ANPR_CA_BUNDLE", server.ca_bundle_path().string());
  // One second is well below the 4-second stall set on the next route, so the time limit decides
  // the outcome.
  set_network_timeout(std::chrono::seconds(1));
  server.route(store_path(kDetector), {.body = detector, .stall = std::chrono::milliseconds(4000)});
  EXPECT_EQ(message_of([] { download_anpr_detector_v17_model("640p_fp32"); }), couldnt);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Provisioning, NamesAreNormalisedOnceAndOtherwiseRefused) {
  // A v17_ in front and a .dat behind are both optional. All four spellings name one file, so the
  // store is asked only once.
  for (const char* name : {"640p_fp32", "v17_640p_fp32", "640p_fp32.dat", "v17_640p_fp32.dat"})
    EXPECT_EQ(download_anpr_detector_v17_model(name), (folder() / kDetector).string()) << name;
  EXPECT_EQ(fetches(), 1);

  struct Case {
    bool detector;
    // The refused names differ in case, have a leading space, repeat the prefix or the ending, or
    // belong to the other kind: 640p_fp32 is a detector and is refused as a reader.
    std::string name;
  } refused[] = {
      {true, "V17_640p_fp32"},     {true, "640P_FP32"},     {true, " 640p_fp32"}, {true, "v17_v17_640p_fp32"},
      {true, "640p_fp32.dat.dat"}, {true, "640p_trt_fp16"}, {true, ""},           {true, "fp32"},
      {false, "v17_fp16.dat"},     {false, "640p_fp32"},    {false, ""}};
  for (auto& c : refused) {
    // The message repeats the name just as the caller wrote it, then lists the short names valid
    // for that kind.
    std::string expected =
        "Unknown V17 model: " + c.name + ". Use one of: " + (c.detector ? "320p_fp32, 640p_fp32" : "fp32, int8");
    auto call = [&] {
      if (c.detector)
        download_anpr_detector_v17_model(c.name);
      else
        download_anpr_ocr_v17_model(c.name);
    };
    EXPECT_EQ(message_of(call), expected);
  }
  EXPECT_EQ(fetches(), 1);
}

TEST_F(Provisioning, FetchesOnlyWhatIsMissingAndKeepsWhatWasFetched) {
  write_file(folder() / kModel, model);
  EXPECT_EQ(download_anpr_ocr_v17_model("fp32").size(), 2u);
  // The reader model was already in place and matched its record, so only its configuration is
  // fetched.
  EXPECT_EQ(server.hits(store_path(kModel)), 0);
  EXPECT_EQ(server.hits(store_path(kConfig)), 1);

  fs::remove(folder() / kModel);
  fs::remove(folder() / kConfig);
  server.route(store_path(kConfig), {.status = 404});
  EXPECT_EQ(message_of([] { download_anpr_ocr_v17_model("fp32"); }),
            std::string("Could not download ") + kConfig + ". Check the internet connection and run again.");
  // The model arrived before the configuration failed and is kept, so the next call has only the
  // configuration left to fetch.
  EXPECT_EQ(read_file(folder() / kModel), model);
  serve(kConfig, config);
  download_anpr_ocr_v17_model("fp32");
  EXPECT_EQ(server.hits(store_path(kModel)), 1);
  // One request from the first call, one answered with 404 and one from the retry.
  EXPECT_EQ(server.hits(store_path(kConfig)), 3);
}

TEST_F(Provisioning, OtherFailuresGiveTheFixedMessageWithTheFileAndCause) {
  const std::string manifest = (folder() / "manifest.json").string();
  struct Case {
    std::string what;
    std::string manifest_text;  // empty: no manifest in the data home
    std::string message;        // the start of the message
  };
  // Size and digest are right, but gen is absent, and without it the g3 part of the address cannot
  // be formed.
  const std::string no_gen =
      R"({")" + std::string(kDetector) + R"(": {"size": 5000, "sha256": ")" + sha256_of(detector) + R"("}})";
  const Case cases[] = {
      {"no record", R"({"other.dat": {}})", "Download failed (dadmv17): no model record for " + std::string(kDetector)},
      {"no generation", no_gen, "Download failed (dadmv17): " + std::string(kDetector) + ": the record has no gen"},
      {"size not a number", R"({")" + std::string(kDetector) + R"(": {"size": "many", "sha256": "", "gen": 1}})",
       "Download failed (dadmv17): " + std::string(kDetector) + ": invalid literal for int() with base 10: 'many'"},
      {"damaged manifest", "{not json",
       "Download failed (dadmv17): damaged model manifest '" + manifest + "': [json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The manifest is replaced between cases in one process, so each call has to read it afresh.
    write_file(folder() / "manifest.json", c.manifest_text);
    const std::string message = message_of([] { download_anpr_detector_v17_model("640p_fp32"); });
    // rfind from position 0 is a test for a prefix. It is used because the JSON parser adds its
    // own details after the part compared here.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
  write_file(folder() / "manifest.json", "{not json");
  // The same fault reached through the reader function carries another label, daomv17 in place of
  // dadmv17, so the message shows which call failed.
  EXPECT_EQ(message_of([] {
              download_anpr_ocr_v17_model("fp32");
            }).rfind("Download failed (daomv17): damaged model manifest '", 0),
            0u);
  // Faults in the record or the manifest are found before anything is asked of the store.
  EXPECT_EQ(fetches(), 0);

  // A data home that cannot be made: its place is taken by a plain file.
  nlohmann::ordered_json records;
  // The record is supplied from memory, since no manifest can be written below a path that runs
  // through a plain file.
  records[kDetector] = {
      {"size", detector.size()}, {"sha256", sha256_of(detector)}, {"gen", 3}, {"query", "sig=s3cr3t"}};
  set_record_source(manifest_record_source(records));
  write_file(server.work_dir() / "plain", "");
  set_env("VANTORIA_ANPR_HOME", (server.work_dir() / "plain" / "home").string());
  // Error 20 is ENOTDIR on Linux. The message names the whole folder that was to be made, not the
  // plain file in its way.
  EXPECT_EQ(message_of([] { download_anpr_detector_v17_model("640p_fp32"); }),
            "Download failed (dadmv17): [Errno 20] Not a directory: '" +
                (server.work_dir() / "plain" / "home" / "models" / "v17").string() + "'");
}

TEST_F(Provisioning, DataHomeWhoseNameIsNotUtf8) {
  // The bytes 0xff and 0xfe do not occur in UTF-8, so this folder name cannot be read as text.
  // Linux allows it all the same.
  const fs::path odd = server.work_dir() / "h\xff\xfe";
  set_env("VANTORIA_ANPR_HOME", odd.string());
  const fs::path odd_folder = odd / "models" / "v17";
  write_file(odd_folder / "manifest.json", "{not json");
  // The path must appear in the message with its bytes unchanged.
  EXPECT_EQ(message_of([] { download_anpr_detector_v17_model("640p_fp32"); })
                .rfind("Download failed (dadmv17): damaged model manifest '" + (odd_folder / "manifest.json").string() +
                           "': ",
                       0),
            0u);
  fs::remove(odd_folder / "manifest.json");
  // folder() follows home, so from here write_manifest writes into the oddly named data home.
  home = odd;
  write_manifest({{kDetector, detector}});
  EXPECT_EQ(download_anpr_detector_v17_model("640p_fp32"), (odd_folder / kDetector).string());
  EXPECT_EQ(read_file(odd_folder / kDetector), detector);
}

TEST_F(Provisioning, AddressMustLieUnderTheRecordsPrefix) {
  ModelFileRecord record = {{"size", 3}, {"sha256", sha256_of("abc")}, {"gen", 3}};
  // The accepted prefix runs up to and including the question mark, so generation, file name and
  // the start of the query are all fixed by the record.
  const std::string good = store_url() + "g3/" + kDetector + "?";
  // Departures from the prefix: another generation, no question mark, another file name, and
  // another server address.
  for (std::string bad :
       {store_url() + "g4/" + kDetector + "?", store_url() + "g3/" + kDetector, store_url() + "g3/other.dat?",
        "https://127.0.0.1:1/data/v17/g3/" + std::string(kDetector) + "?"}) {
    // Clears the folder so that the check at the end of the loop can show that a refused address
    // creates nothing.
    fs::remove_all(home);
    try {
      v17_fetch_model(kDetector, record, bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const V17ModelError& e) {
      EXPECT_NE(std::string(e.what()).find(kDetector), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("127.0.0.1"), std::string::npos) << "the address is never shown";
    }
    EXPECT_FALSE(fs::exists(home)) << "nothing is created before the address is accepted";
  }
  // Having no address at all is refused in the same way as a wrong one.
  EXPECT_THROW(v17_fetch_model(kDetector, record, std::nullopt), V17ModelError);
  EXPECT_EQ(fetches(), 0);

  // The generation may be given as a whole number, as text or as a fraction; all three must lead
  // to the same g3 folder.
  for (auto gen : {ModelFileRecord(3), ModelFileRecord("3"), ModelFileRecord(3.0)}) {
    record["gen"] = gen;
    EXPECT_EQ(v17_address_prefix(kDetector, record), good);
  }
}

TEST_F(Provisioning, CacheCheckComparesSizeThenDigest) {
  const fs::path p = folder() / "f.dat";
  ModelFileRecord record = {{"size", detector.size()}, {"sha256", sha256_of(detector)}, {"gen", 1}};
  write_file(p, detector);
  EXPECT_TRUE(v17_model_matches(p, record));
  std::string changed = detector;
  changed[0] ^= 1;
  // The size is still right, so only the digest gives the change away.
  write_file(p, changed);
  EXPECT_FALSE(v17_model_matches(p, record));
  // One byte too many, so the size already differs from the record.
  write_file(p, detector + "x");
  EXPECT_FALSE(v17_model_matches(p, record));
  fs::remove(p);
  // A folder in the file's place counts as no match and must not raise an error.
  fs::create_directories(p);
  EXPECT_FALSE(v17_model_matches(p, record));
  fs::remove(p);
  write_file(p, detector);
  std::string upper = sha256_of(detector);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The digest is compared as text, so the same value in capitals does not match.
  record["sha256"] = upper;
  EXPECT_FALSE(v17_model_matches(p, record));
}

TEST_F(Provisioning, EmptyFileAndProgressWithoutTotal) {
  ModelFileRecord record = {{"size", 0}, {"sha256", sha256_of("")}, {"gen", 3}};
  server.route(store_path("empty.dat"), {.body = ""});
  fs::remove_all(home);  // the folder and its parents are made as needed
  // Calls the lower step directly, because empty.dat is not a name the public functions accept.
  // The address is the record's prefix with an empty query.
  v17_fetch_model("empty.dat", record, store_url() + "g3/empty.dat?");
  EXPECT_TRUE(fs::is_regular_file(folder() / "empty.dat"));
  EXPECT_EQ(fs::file_size(folder() / "empty.dat"), 0u);
  // No piece arrives, so no figures are drawn and only the closing line break is printed.
  EXPECT_EQ(progress, "\n");

  progress.clear();
  // With a total of 0 there is no percentage to work out, so the bar shows the amount alone: 2 *
  // 1048576 bytes are 2.0 MB.
  ProgressBar bar(0, "x.dat");
  bar.update(2 * 1048576);
  EXPECT_EQ(progress, "\rx.dat: 2.0 MB");
}

TEST_F(Provisioning, ShippedCopyIsRestoredBeforeTheStoreIsAsked) {
  const fs::path shipped = server.work_dir() / "shipped";
  write_file(shipped / kDetector, detector);
  write_file(shipped / kModel, "a shipped file that does not match");
  // The first folder does not exist and has to be passed over without an error.
  set_shipped_model_dirs(std::vector<fs::path>{server.work_dir() / "absent", shipped});
  // The damaged file fails its check and is replaced by the shipped copy, with no request and no
  // progress output.
  write_file(folder() / kDetector, "damaged");
  EXPECT_EQ(read_file(download_anpr_detector_v17_model("640p_fp32")), detector);
  EXPECT_EQ(fetches(), 0);
  EXPECT_EQ(progress, "");
  download_anpr_ocr_v17_model("fp32");
  // The shipped reader does not match its record either, so it is passed over and the store is
  // asked.
  EXPECT_EQ(server.hits(store_path(kModel)), 1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Provisioning, ParallelCallsFetchOneFileOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Each thread reads the file as soon as its own call returns, so the file must be complete
      // by then no matter which thread fetched it.
      if (read_file(download_anpr_ocr_v17_model("fp32")[0]) == model) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  // The calls that did not fetch have to wait for the one that does and then find a matching file,
  // or this count would rise above 1.
  EXPECT_EQ(server.hits(store_path(kModel)), 1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Provisioning, StoreAddressOverrideMustBeHttps) {
  EXPECT_EQ(v17_store_base_url(), store_url());
  set_env("VANTORIA_ANPR_STORE_URL", "http://127.0.0.1/data/v17/");
  // An override without https is not used: the address falls back to one that does start with
  // https, and no error is raised.
  EXPECT_EQ(v17_store_base_url().rfind("https://", 0), 0u);
  EXPECT_NE(v17_store_base_url(), "http://127.0.0.1/data/v17/");
}

TEST(ProvisioningNames, RemovedFunctionsAlwaysRefuse) {
  // The functions share one signature without parameters, so a single loop can call them all, and
  // each must refuse with the same text.
  for (auto f : {&download_anpr_detector_model, &download_anpr_ocr_model, &download_anpr_detector_v14_model,
                 &download_anpr_ocr_v14_model, &download_anpr_ocr_v15_model, &download_anpr_detector_v16_model,
                 &download_anpr_ocr_v16_model}) {
    try {
      f();
      ADD_FAILURE() << "a removed function returned";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), kRemovedVersionsMessage);
    }
  }
}

TEST(ProvisioningNames, DataHomeAndModelPaths) {
  ::setenv("VANTORIA_ANPR_HOME", "~/relative", 1);
  // The tilde is kept as written and not replaced by the user's home.
  EXPECT_EQ(v17_model_path("a.dat"), "~/relative/models/v17/a.dat");
  ::setenv("VANTORIA_ANPR_HOME", "", 1);
  const char* user_home = std::getenv("HOME");
  ASSERT_NE(user_home, nullptr);
  // An empty variable counts as unset, so the default folder under HOME is used, as it is after
  // the unset below.
  EXPECT_EQ(model_folder(), fs::path(user_home) / ".vantoria" / "anpr" / "models" / "v17");
  ::unsetenv("VANTORIA_ANPR_HOME");
  EXPECT_EQ(data_home(), fs::path(user_home) / ".vantoria" / "anpr");
  // A reader name gives two file names, the model first and then its configuration, in the order
  // in which the download returns its paths.
  EXPECT_EQ(reader_file_names("int8"),
            (std::vector<std::string>{"vantoria_anpr_r_v17_int8.dat", "vantoria_anpr_r_v17_int8_config.dat"}));
  EXPECT_EQ(detector_file_name("320p_fp32"), "vantoria_anpr_d_v17_320p_fp32.dat");
}

}  // namespace

TEST(ProvisioningNames, ShippedModelsComeFromTheSourceTreeOnlyInABuildTreeRun) {
  // This program runs from the build tree, so the checkout's models come first; an installed
  // program's folder list holds only the installed models folder.
  set_shipped_model_dirs(std::nullopt);
  // Read after the reset above, so the defaults are seen and not a list set by an earlier test.
  const auto dirs = shipped_model_dirs();
  const char* source = std::getenv("VT_SOURCE_DIR");
  // The test run has to provide this variable; without it the expected folder is unknown and the
  // test stops here.
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], fs::path(source) / "models");
}
