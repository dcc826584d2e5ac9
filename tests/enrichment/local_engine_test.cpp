/*
 * Runs the local vision engine against a scripted server process and checks what it launches,
 * sends, returns and leaves behind. A test writes a JSON script, builds an engine whose
 * constructor starts the server and waits until it is ready, then passes frames to enrich or
 * describe. The server process leaves its pid, arguments and requests in a record folder, which is
 * how the tests see the other side of the process boundary. Further tests cover failed starts,
 * stopping a stubborn process group, attaching to a given URL, exit without close, and conversion
 * of configuration values.
 */
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/errors.hpp"
#include "common/image.hpp"
#include "enrichment/local_engine.hpp"
#include "enrichment/local_reply.hpp"
#include "enrichment/local_server_bin.hpp"
#include "local_test_support.hpp"

namespace vantoria::enrichment {
namespace {

using namespace std::chrono;
using local_test::TempDir;
namespace fs = std::filesystem;
using nlohmann::json;

struct Started {
  std::unique_ptr<vt_anpr_mmc_local> engine;
  fs::path record;
};

// Gives a test a private temporary folder for the script and the record. The folder is a fixture
// member, so it outlives engines declared in a test body, and it still exists while their servers
// are being stopped.
class LocalEngine : public ::testing::Test {
 protected:
  // Adds record_dir to a copy of the caller's script, so that requests() and recorded_pid() read
  // what this server wrote. No server_url is set here, which is what makes the engine start a
  // server of its own.
  LocalEngineOptions options(const json& config) {
    json c = config;
    c["record_dir"] = (dir.path() / "record").string();
    LocalEngineOptions o;
    o.model_path = local_test::scripted_model(dir.path(), c);
    o.mmproj_path = (dir.path() / "model.gguf").string();
    o.server_bin = local_test::fake_server();
    o.startup_timeout = 20.0;
    return o;
  }
  fs::path record() const { return dir.path() / "record"; }
  // Parses one JSON document per line, in file order. Indexes run on across calls to the same
  // engine: after a call for three plates, the first request of the next call is at index 3.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream in(local_test::read_file(record() / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Needed when the constructor throws, since there is then no engine to ask for child_pid().
  pid_t recorded_pid() const { return std::stoi(local_test::read_file(record() / "pid")); }

  TempDir dir;
};

// Recovers the picture from a recorded request. The body is stored as a string inside the record,
// so it is parsed a second time before the data URL is stripped of its prefix and decoded.
cv::Mat decode_sent_image(const json& request) {
  const auto body = nlohmann::ordered_json::parse(request["body"].get<std::string>());
  std::string url = body["messages"][0]["content"][0]["image_url"]["url"];
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  std::string b64 = url.substr(prefix.size());
  // Four base64 characters give at most three bytes, so a buffer as long as the text is large
  // enough.
  std::vector<std::uint8_t> bytes(b64.size());
  int n =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  bytes.resize(static_cast<std::size_t>(n));
  // For "QQ==" the decoder reports 3 bytes; the two '=' signs remove two of them and leave the one
  // real byte, 0x41.
  while (!b64.empty() && b64.back() == '=') {  // EVP_DecodeBlock keeps the padding's zero bytes
    b64.pop_back();
    bytes.pop_back();
  }
  return image::decode_bytes(bytes);
}

TEST_F(LocalEngine, StartsItsOwnServerInItsOwnSessionAndAsksOncePerPlateInOrder) {
  // One answer has prose before its JSON and the other sits in a code fence, so both need the
  // object picked out of the surrounding text. They are scripted in plate order, which ties Skoda
  // to the first plate and Volvo to the second.
  auto o = options({{"answers",
                     {{{"content", "Sure: {\"make\": \"Skoda\", \"make_conf\": 0.876}"}},
                      {{"content", "```json\n{\"make\": \"Volvo\", \"plate\": null}\n```"}}}}});
  vt_anpr_mmc_local engine(o);
  ASSERT_TRUE(engine.port().has_value());
  EXPECT_EQ(engine.server_url(), "http://127.0.0.1:" + *engine.port());
  EXPECT_TRUE(engine.owns());

  const json argv = json::parse(local_test::read_file(record() / "argv.json"));
  // The array is compared as a whole, so the order of the arguments counts too. Paths and port are
  // taken from the options and the engine because they change from run to run.
  const json expected = {local_test::fake_server(),
                         "-m",
                         *o.model_path,
                         "--mmproj",
                         *o.mmproj_path,
                         "-ngl",
                         "99",
                         "-c",
                         "4096",
                         "--host",
                         "127.0.0.1",
                         "--port",
                         *engine.port(),
                         "--parallel",
                         "1"};
  EXPECT_EQ(argv.size(), 15u);
  EXPECT_EQ(argv, expected);
  // Taken before close(), after which child_pid() is empty and the process could no longer be
  // looked up.
  const pid_t pid = *engine.child_pid();
  EXPECT_EQ(recorded_pid(), pid);
  EXPECT_EQ(::getsid(pid), pid) << "the child leads a session of its own";
  EXPECT_EQ(::getpgid(pid), pid);

  cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
  // The second box has coinciding corners and so no area, yet it must still produce a usable
  // picture; its size is checked further down.
  const std::vector<PlateQuery> plates = {{"AB123", {0.25, 0.5, 0.3, 0.55}}, {"CD456", {0.5, 0.5, 0.5, 0.5}}};
  EnrichmentClient& client = engine;
  const EnrichmentReply reply = client.enrich(frame, plates);
  ASSERT_EQ(reply.plates.size(), 2u);
  // The expected fields go through to_mmc as well, so this checks that the right answer was
  // extracted and leaves the formatting of 0.876 to that function.
  EXPECT_EQ(reply.plates[0].fields, local::to_mmc({{"make", "Skoda"}, {"make_conf", 0.876}}).to_json());
  EXPECT_EQ(reply.plates[1].fields["mmc_make"], "Volvo");
  // A JSON null arrives as the text "None", not as a null or a missing field.
  EXPECT_EQ(reply.plates[1].fields["mmc_plate"], "None");
  // Seconds only: the engine has no quota, request id or error note of a service.
  const EnrichmentUsage& usage = reply.usage;
  EXPECT_FALSE(usage.daily_limit || usage.calls_today || usage.request_id || usage.error || reply.malformed);
  ASSERT_TRUE(usage.model_sec && usage.request_sec);
  // The time spent on the model is part of the time for the whole request, so it cannot be the
  // larger of the two.
  EXPECT_LE(usage.model_sec->get<double>(), usage.request_sec->get<double>());

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(sent[0]["content_type"], "application/json");
  // ordered_json keeps the keys as they were sent. Plain json would sort them to max_tokens,
  // messages, temperature and hide a change of order.
  const auto body = nlohmann::ordered_json::parse(sent[0]["body"].get<std::string>());
  std::vector<std::string> body_keys;
  for (auto it = body.begin(); it != body.end(); ++it) body_keys.push_back(it.key());
  EXPECT_EQ(body_keys, (std::vector<std::string>{"messages", "temperature", "max_tokens"}));
  // The comparison with 0 would also accept 0.0, so the integer type is checked separately.
  EXPECT_TRUE(body["temperature"].is_number_integer());
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["max_tokens"], 160);
  EXPECT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["content"][0]["type"], "image_url");
  EXPECT_EQ(body["messages"][0]["content"][1]["type"], "text");
  EXPECT_EQ(body["messages"][0]["content"][1]["text"], engine.prompt());
  EXPECT_EQ(body["messages"][0].find("ocr"), body["messages"][0].end());
  // Both pictures are 1280 on the long side: the first box keeps an oblong shape, while the box
  // without area becomes a square.
  EXPECT_EQ(decode_sent_image(sent[0]).size(), cv::Size(1280, 800));
  EXPECT_EQ(decode_sent_image(sent[1]).size(), cv::Size(1280, 1280));

  engine.close();
  EXPECT_FALSE(engine.child_pid());
  EXPECT_TRUE(local_test::gone_within(pid, milliseconds(2000)));
  engine.close();  // nothing left to do
}

// None of the three answers yields a usable object: plain prose, null content, and two objects in
// a row. Each gives the default fields instead of an error, so the result still has one entry per
// plate.
TEST_F(LocalEngine, WholeFramesAreShrunkButNeverEnlargedAndBadAnswersGiveDefaults) {
  auto o = options({{"answers", {{{"content", "I cannot tell."}}, {{"content", nullptr}}, {{"content", "{} {}"}}}}});
  o.port = std::to_string(local::free_port());
  vt_anpr_mmc_local engine(o);
  EXPECT_EQ(engine.server_url(), "http://127.0.0.1:" + o.port);
  // Returning no box for an index makes the engine send the whole frame.
  const BoxSource whole = [](std::size_t) { return std::nullopt; };
  auto reply = engine.describe(cv::Mat(1440, 2560, CV_8UC3, cv::Scalar(1, 2, 3)), 3, whole).to_json();
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"results", "mmc_model_sec", "mmc_request_sec", "mmc_backend"}));
  EXPECT_EQ(reply["mmc_backend"], "local");
  const auto defaults = local::to_mmc(nlohmann::ordered_json::object()).to_json();
  ASSERT_EQ(reply["results"].size(), 3u);
  for (const auto& r : reply["results"]) EXPECT_EQ(r, defaults);
  auto small = engine.describe(cv::Mat(600, 1000, CV_8UC3, cv::Scalar(1, 2, 3)), 1, whole);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  // The long side of 2560 is halved to 1280, which takes 1440 to 720. The 1000 by 600 frame is
  // already below the limit and keeps its size.
  EXPECT_EQ(decode_sent_image(sent[0]).size(), cv::Size(1280, 720));
  EXPECT_EQ(decode_sent_image(sent[3]).size(), cv::Size(1000, 600));

  // A count of zero returns an empty list and a model time of 0.0 without contacting the server,
  // so the request count stays at 4.
  auto empty = engine.describe(cv::Mat(10, 10, CV_8UC3), 0, whole).to_json();
  EXPECT_EQ(empty["results"], nlohmann::ordered_json::array());
  EXPECT_EQ(empty["mmc_model_sec"], 0.0);
  EXPECT_EQ(requests().size(), 4u);
}

// The first plate gets a good answer and the second a faulty one. The call must throw and not
// return the first result alone, and the error kind tells a bad status, a body that is not JSON,
// an empty choices list and a missing choices key apart.
TEST_F(LocalEngine, AFailedRequestEndsTheWholeCall) {
  struct Case {
    json answer;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {{{"status", 500}}, ErrorKind::OS},
      {{{"raw", "<html>oops</html>"}}, ErrorKind::Value},
      {{{"body", {{"choices", json::array()}}}}, ErrorKind::Index},
      {{{"body", {{"id", 1}}}}, ErrorKind::Key},
  };
  for (const auto& c : cases) {
    // Declared before the engine, so the folder is removed only after the engine has been
    // destroyed.
    TempDir own;
    LocalEngineOptions o;
    json config = {{"answers", {{{"content", "{\"make\": \"A\"}"}}, c.answer}}};
    o.model_path = local_test::scripted_model(own.path(), config);
    o.mmproj_path = o.model_path;
    o.server_bin = local_test::fake_server();
    vt_anpr_mmc_local engine(o);
    cv::Mat frame(100, 100, CV_8UC3);
    try {
      engine.describe(frame, 3, [](std::size_t) { return std::nullopt; });
      ADD_FAILURE() << "no error for " << c.answer.dump();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.answer.dump() << ": " << e.what();
    }
  }
}

TEST_F(LocalEngine, StartFailuresRaiseTheirTextsAndLeaveNoChild) {
  {  // slow start: /health answers 503, then 200
    // The lower bound of 1400 ms leaves 100 ms of slack below the scripted 1.5 s. It shows that
    // the constructor waits for readiness and does not return once the process is running.
    auto o = options({{"start_delay", 1.5}});
    const auto t0 = steady_clock::now();
    vt_anpr_mmc_local engine(o);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(1400));
  }
  {
    auto o = options({{"exit_code", 3}});
    try {
      vt_anpr_mmc_local engine(o);
      ADD_FAILURE();
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "llama-server exited early (code 3)");
    }
  }
  {  // a model path that names no file is passed on unchanged; the server then exits
    auto o = options({});
    o.model_path = (dir.path() / "missing.gguf").string();
    EXPECT_THROW({ vt_anpr_mmc_local engine(o); }, RuntimeError);
  }
  for (double timeout : {0.0, 1.0}) {
    // A delay of 300 is far beyond both timeouts, so the wait can end only by timing out. The 0.0
    // case covers a limit that has already passed when the wait begins.
    auto o = options({{"start_delay", 300}});
    o.startup_timeout = timeout;
    try {
      vt_anpr_mmc_local engine(o);
      ADD_FAILURE();
    } catch (const TimeoutError& e) {
      EXPECT_EQ(std::string(e.what()),
                timeout == 0.0 ? "llama-server not ready within 0.0s" : "llama-server not ready within 1.0s");
    }
    EXPECT_TRUE(local_test::stand_in_stopped_within(record() / "pid", *o.model_path, milliseconds(5000)));
    // Clears the pid file, so the second round cannot mistake the first round's process for its
    // own.
    fs::remove_all(record());
  }
  {  // an answer that is not HTTP ends the wait, and the child is stopped before the error leaves
    auto o = options({{"health_garbage", true}});
    EXPECT_THROW({ vt_anpr_mmc_local engine(o); }, RuntimeError);
    EXPECT_TRUE(local_test::gone_within(recorded_pid(), milliseconds(2000)));
  }
  {
    auto o = options({});
    o.server_bin = (dir.path() / "nowhere" / "llama-server").string();
    try {
      vt_anpr_mmc_local engine(o);
      ADD_FAILURE();
    } catch (const NotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "llama-server not found: " + *o.server_bin);
    }
  }
}

TEST_F(LocalEngine, AChildThatIgnoresSigtermIsKilledWithItsGroupAfterTheGracePeriod) {
  // This setting is shared by the whole process, so it is put back at the end of the test;
  // otherwise later engines would stop with the shortened grace period.
  set_local_engine_grace_for_tests(milliseconds(1000));
  auto o = options({{"ignore_term", true}, {"grandchild", true}});
  vt_anpr_mmc_local engine(o);
  const pid_t pid = *engine.child_pid();
  // Waits up to 100 times 20 ms, about 2 s, because the server can be ready before the
  // grandchild's pid has been recorded.
  for (int i = 0; i < 100 && !fs::exists(record() / "grandchild"); ++i) std::this_thread::sleep_for(milliseconds(20));
  const pid_t grandchild = std::stoi(local_test::read_file(record() / "grandchild"));
  const auto t0 = steady_clock::now();
  // Two closers at once: both return, neither signals a reaped child.
  std::thread other([&] { engine.close(); });
  engine.close();
  other.join();
  // The child ignores SIGTERM, so closing has to last about the full 1000 ms grace period before
  // the kill; 900 allows for timer slack.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(900));
  // The child must be gone as soon as close() returns. The grandchild is not a child of this
  // process and cannot be waited for here, so its end is polled for up to 2 s.
  EXPECT_FALSE(local_test::alive(pid));
  EXPECT_TRUE(local_test::gone_within(grandchild, milliseconds(2000)));
  set_local_engine_grace_for_tests(std::nullopt);
}

TEST_F(LocalEngine, AttachModeStartsNothingAndCloseTouchesNothing) {
  for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:8081//", "http://127.0.0.1:8081"}, {"", ""}}) {
    LocalEngineOptions o;
    o.server_url = given;
    o.mmc_expand = 0.25;
    o.target_long = 640;
    vt_anpr_mmc_local engine(o);
    EXPECT_EQ(engine.server_url(), expected);
    EXPECT_FALSE(engine.owns());
    EXPECT_FALSE(engine.port());
    EXPECT_FALSE(engine.child_pid());
    // 0.25 times ten is 2.5 and gives 2, while 0.75 further down is 7.5 and gives 8. Halves go to
    // the even neighbour; truncation would give 7 for the second, and rounding halves up would
    // give 3 for the first.
    EXPECT_EQ(engine.expand10(), 2);
    EXPECT_EQ(engine.target_long(), 640);
    engine.close();
    engine.close();
  }
  LocalEngineOptions o;
  o.server_url = "http://127.0.0.1:1";
  o.mmc_expand = 0.75;
  vt_anpr_mmc_local engine(o);
  EXPECT_EQ(engine.expand10(), 8);
  // Construction succeeds although nothing is expected to listen on port 1; the connection failure
  // appears with the first request, as an OSError.
  EXPECT_THROW(engine.enrich(cv::Mat(10, 10, CV_8UC3), {{"A", {0.1, 0.1, 0.9, 0.9}}}), OSError);
}

}  // namespace
}  // namespace vantoria::enrichment

namespace vantoria::enrichment {
namespace {

// Uses a forked program because the behaviour under test happens at process exit. The program
// reports its server's pid through a pipe, since memory written after the fork is not shared with
// the parent.
TEST(LocalEngineExit, AProgramThatExitsWithoutClosingLeavesNoChild) {
  local_test::TempDir dir;
  LocalEngineOptions o;
  o.model_path = local_test::scripted_model(dir.path(), {{"ignore_term", false}});
  o.mmproj_path = o.model_path;
  o.server_bin = local_test::fake_server();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(fds[0]);
    auto* engine = new vt_anpr_mmc_local(o);  // never closed nor destroyed
    const pid_t child = *engine->child_pid();
    (void)!::write(fds[1], &child, sizeof child);
    // std::exit runs exit handlers and static destructors but does not destroy the heap object, so
    // the server has to be stopped by work registered for exit. _exit would skip that work as
    // well.
    std::exit(0);
  }
  ::close(fds[1]);
  pid_t child = 0;
  // The pid is read before waiting for the program, and a short read fails the test here instead
  // of leaving a wrong pid to be checked.
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(local_test::gone_within(child, std::chrono::milliseconds(2000)));
}

// Numeric text is parsed, so "12" becomes 12 and "1.5" becomes 1.5. The fraction of 2048.9 is
// dropped, giving 2048, and the number 0 counts as false.
TEST(LocalEngineSettings, ConfigurationValuesConvertAsTheHostLanguageDoes) {
  const auto o = local_engine_options({{"model_path", ""},
                                       {"server_url", "http://h:1"},
                                       {"hf_endpoint", ""},
                                       {"n_gpu_layers", "12"},
                                       {"ctx", 2048.9},
                                       {"mmc_expand", "1.5"},
                                       {"target_long", 640},
                                       {"allow_download", 0},
                                       {"enabled", true}});
  EXPECT_FALSE(o.model_path);
  EXPECT_EQ(o.server_url, "http://h:1");
  EXPECT_FALSE(o.hf_endpoint);
  EXPECT_EQ(o.n_gpu_layers, 12);
  EXPECT_EQ(o.ctx, 2048);
  EXPECT_EQ(o.mmc_expand, 1.5);
  EXPECT_EQ(o.target_long, 640);
  EXPECT_FALSE(o.allow_download);
  // Text that is not a number is a ValueError, while a value of an unsuitable type, such as an
  // array, is a TypeError.
  EXPECT_THROW(local_engine_options({{"n_gpu_layers", "abc"}}), ValueError);
  EXPECT_THROW(local_engine_options({{"ctx", nlohmann::ordered_json::array()}}), TypeError);
  EXPECT_FALSE(local_engine_options({{"server_url", ""}}).server_url);
}

}  // namespace
}  // namespace vantoria::enrichment
