// The cloud client against a local stand-in of the service (HTTPS, CA made at test time).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/errors.hpp"
#include "common/image.hpp"
#include "enrichment/cloud_client.hpp"
#include "support/https_server.hpp"

namespace vantoria::enrichment {
namespace {

using nlohmann::ordered_json;
using test_support::HttpsServer;
using test_support::ScriptedResponse;

constexpr const char* kPath = "/v1/mmc/anpr";
constexpr const char* kSig = "S1gn-Atur3/xyz";
constexpr const char* kHeader = "X-Test-Secret";

// Trusts the server's own test CA; without that bundle the TLS handshake would fail before a
// request is sent. The fields are address, secret header name and CA path, in that order.
CloudSettings settings_for(const HttpsServer& server, std::string header = kHeader) {
  return {server.base_url() + kPath, std::move(header), server.ca_bundle_path().string()};
}

// A socket that completes the TCP handshake (kernel backlog) and then never says a word.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    // The socket was bound with port 0, so the number the kernel chose has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // The descriptor stays open for the object's lifetime; closing it earlier would turn the silent
  // peer into a refused connection.
  ~SilentListener() { ::close(fd); }
};

// The port was bound for a moment but never listened on, so a connection to it is refused at once.
// That separates this case from SilentListener, where connecting works and the answer is missing.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The second plate has a non-ASCII letter, which shows in the upload test whether the body is
// escaped to pure ASCII.
ordered_json two_items() {
  return ordered_json::parse(R"([{"ocr": "AB1", "ltrb": [0.1, 0.2, 0.3, 0.4]},
                                 {"ocr": "Ö77", "ltrb": [0.5, 0.5, 0.75, 0.6]}])");
}

// Returns a marker text when nothing is thrown, so a missing exception shows up as an ordinary
// mismatch in the caller's comparison.
std::string thrown_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// What the stand-in saw of one upload.
struct Captured {
  // Handlers run on the server's side while the test thread waits, so the fields are written under
  // this lock.
  std::mutex mutex;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<httplib::MultipartFormData> parts;
  int count = 0;
};

// The answer is copied into the handler, but cap is held by reference and must outlive the last
// request. Each upload replaces the previous headers and parts; only count adds up.
void capture_uploads(HttpsServer& server, Captured& cap, std::string answer) {
  server.handle(kPath, [&cap, answer](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(cap.mutex);
    ++cap.count;
    cap.content_type = req.get_header_value("Content-Type");
    cap.headers.assign(req.headers.begin(), req.headers.end());
    cap.parts.clear();
    // httplib keeps the parts in a map keyed by name, so this order is not the order on the wire.
    // Tests look parts up by name for that reason.
    for (auto& [name, part] : req.files) cap.parts.push_back(part);
    res.set_content(answer, "application/json");
  });
}

// The pointer leads into cap.parts and becomes invalid with the next upload, which clears that
// vector.
const httplib::MultipartFormData* part_named(const Captured& cap, const std::string& name) {
  for (auto& p : cap.parts)
    if (p.name == name) return &p;
  return nullptr;
}

// ---------------------------------------------------------------- construction

TEST(CloudClientConstruction, CredentialsAndEndpointRules) {
  struct Case {
    std::optional<std::string> user, sig;
    std::string url;
    std::string error;  // empty: constructs
  };
  const Case cases[] = {
      {"u", "s", "https://x/v1/a", ""},
      {"", "s", "https://x/v1/a", "Invalid credentials"},
      {std::nullopt, "s", "https://x/v1/a", "Invalid credentials"},
      {"u", "", "https://x/v1/a", "Invalid credentials"},
      {"u", std::nullopt, "https://x/v1/a", "Invalid credentials"},
      {"", "", "", "Invalid credentials"},  // credentials are checked before the address
      {"u", "s", "", "MMC endpoint unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + "/" + c.user.value_or("<none>") + "/" + c.sig.value_or("<none>"));
    // The client is built and dropped inside the lambda, so only its constructor is under test and
    // no request is made.
    std::string got = thrown_message([&] { vt_anpr_mmc(c.user, c.sig, "", CloudSettings{c.url, "H", {}}); });
    EXPECT_EQ(got, c.error.empty() ? "<nothing thrown>" : c.error);
  }
  // Bad credentials and a missing address also differ in type, not only in text: ValueError for
  // what the caller passed, RuntimeError for the endpoint.
  EXPECT_THROW(vt_anpr_mmc("", "s"), ValueError);
  EXPECT_THROW(vt_anpr_mmc("u", "s", "", CloudSettings{"", "H", {}}), RuntimeError);
}

TEST(CloudClientConstruction, FactoryKeepsAttributes) {
  auto client = create_mmc_trusted("u", "s");
  EXPECT_EQ(client->user(), "u");
  EXPECT_EQ(client->signature(), "s");
  // The secret defaults to an empty string, while an explicit nullopt stays nullopt. The two
  // remain distinguishable on the object although neither makes the client send a header.
  EXPECT_EQ(client->mmc_secret(), std::optional<std::string>(""));
  EXPECT_FALSE(client->url().empty());
  EXPECT_FALSE(client->has_close());
  EXPECT_EQ(vt_anpr_mmc("u", "s", std::nullopt).mmc_secret(), std::nullopt);
  EXPECT_EQ(thrown_message([] { create_mmc_trusted("u", std::nullopt); }), "Invalid credentials");
}

// ---------------------------------------------------------------- upload protocol

TEST(CloudUpload, BodyPartsHeadersAndReply) {
  HttpsServer server;
  Captured cap;
  capture_uploads(server, cap, R"({"results": [{"mmc_make": "Audi"}, {"mmc_make": "BMW"}], "mmc_calls_today": 4})");
  vt_anpr_mmc client("J\xC3\xB6rg", kSig, "top-secret", settings_for(server));

  // Bytes that look like line ends and like a boundary must travel untouched.
  std::string img = "\xFF\xD8 head\r\n------B1234\r\n--\r\n\r\n tail\x00\xFF";
  // A zero as the last byte shows that the image travels by its length and is not cut at a
  // terminator.
  img.push_back('\0');
  // The boundary ends in the current time in milliseconds, so the stamp read from the header must
  // lie between this reading and the one after the call. Both ends are inclusive, since all three
  // can fall in the same millisecond.
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ordered_json reply = client.enrich(CloudImage(img), two_items());
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();

  ASSERT_EQ(cap.count, 1);
  const std::string prefix = "multipart/form-data; boundary=----B";
  // rfind with position 0 can match only at the start, so this is a prefix test. It must hold
  // before substr and stoll read the digits behind the prefix.
  ASSERT_EQ(cap.content_type.rfind(prefix, 0), 0u) << cap.content_type;
  const long long stamp = std::stoll(cap.content_type.substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  ASSERT_EQ(cap.parts.size(), 3u);
  const auto* user = part_named(cap, "user");
  const auto* image = part_named(cap, "image");
  const auto* results = part_named(cap, "anpr_results");
  // The pointers are dereferenced below, so a missing part has to end the test here.
  ASSERT_TRUE(user && image && results);
  EXPECT_EQ(user->content, R"({"user_id": "J\u00f6rg", "signature": "S1gn-Atur3/xyz"})");
  EXPECT_EQ(user->content_type, "application/json");
  EXPECT_EQ(image->content, img);
  EXPECT_EQ(image->filename, "i.jpg");
  EXPECT_EQ(image->content_type, "image/jpeg");
  EXPECT_EQ(results->content, R"({"results": [{"ocr": "AB1", "ltrb": [0.1, 0.2, 0.3, 0.4]}, )"
                              R"({"ocr": "\u00d677", "ltrb": [0.5, 0.5, 0.75, 0.6]}]})");

  // Only our two headers beside what the HTTP client always sends.
  std::vector<std::string> names;
  for (auto& [k, v] : cap.headers) {
    // The REMOTE_ and LOCAL_ entries are added by the httplib server itself and were never sent.
    // An unexpected header such as User-Agent would stay in names and fail the comparison below.
    if (k == "Host" || k == "Accept" || k == "Content-Length" || k == "REMOTE_ADDR" || k == "REMOTE_PORT" ||
        k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    names.push_back(k);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", kHeader}));
  for (auto& [k, v] : cap.headers) {
    if (k == kHeader) {
      EXPECT_EQ(v, "top-secret");
    }
  }

  std::vector<std::string> keys;
  for (auto& [k, v] : reply.items()) keys.push_back(k);
  // Order is checked as well: the service's members keep their places and the measured time is
  // appended last.
  EXPECT_EQ(keys, (std::vector<std::string>{"results", "mmc_calls_today", "_client_sec"}));
  EXPECT_EQ(reply["results"][1]["mmc_make"], "BMW");
  EXPECT_TRUE(reply["_client_sec"].is_number_float());
  EXPECT_GE(reply["_client_sec"].get<double>(), 0.0);
}

TEST(CloudUpload, SecretHeaderOnlyWithSecretAndName) {
  HttpsServer server;
  Captured cap;
  capture_uploads(server, cap, R"({"results": [{}]})");
  struct Case {
    std::optional<std::string> secret;
    std::string header;
  };
  // Three ways to have no usable header: an empty secret, no secret, and a secret without a header
  // name.
  const Case cases[] = {{"", kHeader}, {std::nullopt, kHeader}, {"x", ""}};
  for (const auto& c : cases) {
    vt_anpr_mmc client("u", "s", c.secret, settings_for(server, c.header));
    client.enrich(CloudImage(std::string("jpeg")), ordered_json::parse(R"([{"ocr": "A"}])"));
    std::lock_guard lock(cap.mutex);
    for (auto& [k, v] : cap.headers) EXPECT_NE(k, kHeader);
    // Looks at values under every name, so a secret that has no header name cannot slip out under
    // a different one.
    for (auto& [k, v] : cap.headers) EXPECT_NE(v, "x");
  }
  // Leaving the header out does not stop the upload; all three requests arrived.
  EXPECT_EQ(cap.count, 3);
}

TEST(CloudUpload, ClientSecondsOverwrittenInPlaceAndServiceErrorCopied) {
  HttpsServer server;
  struct Case {
    std::string answer;
    std::vector<std::string> keys;
  };
  // An existing member is overwritten where it stands, so "_client_sec" stays first in the first
  // case and "mmc_error" second in the third. New members go to the end, with the error note
  // before the time. An error that is an empty string or 0 counts as no error and is not copied.
  const Case cases[] = {
      {R"({"_client_sec": 99, "results": [{}]})", {"_client_sec", "results"}},
      {R"({"results": [{}], "error": "partial", "mmc_request_id": "r1"})",
       {"results", "error", "mmc_request_id", "mmc_error", "_client_sec"}},
      {R"({"results": [{}], "mmc_error": "old", "error": {"code": 3}})",
       {"results", "mmc_error", "error", "_client_sec"}},
      {R"({"results": [{}], "error": ""})", {"results", "error", "_client_sec"}},
      {R"({"results": [{}], "error": 0})", {"results", "error", "_client_sec"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    server.route(kPath, {.body = c.answer, .content_type = "application/json"});
    vt_anpr_mmc client("u", "s", "", settings_for(server));
    ordered_json reply = client.enrich(CloudImage(std::string("jpeg")), ordered_json::parse(R"([{"ocr": "A"}])"));
    std::vector<std::string> keys;
    for (auto& [k, v] : reply.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    // The 99 sent by the service must give way to the client's own measurement.
    EXPECT_NE(reply["_client_sec"], 99);
    if (reply.contains("mmc_error")) {
      EXPECT_EQ(reply["mmc_error"], reply["error"]);
    }
  }
}

TEST(CloudUpload, ErrorTable) {
  HttpsServer server;
  struct Case {
    int status;
    std::string body;
    std::string message;  // exact, or a prefix when it ends in "*"
  };
  // A non-empty "message" wins over the status text, and a number is turned into text, so 7
  // becomes "7". An empty message, a body that is not JSON or a JSON array falls back to the
  // wording for the status. With status 200 the reply needs "results": an "error" without them
  // fails the call even when it is empty or null, unlike the replies above that carry both.
  const Case cases[] = {
      {429, R"({"message": "You used 100 of 100"})", "You used 100 of 100"},
      {429, "<html>busy</html>", "Daily quota exceeded"},
      {429, R"({"message": ""})", "Daily quota exceeded"},
      {403, R"({"message": "Account suspended"})", "Account suspended"},
      {403, "", "Access denied - check the MMC account"},
      {401, R"({"detail": "nope"})", "Unauthorized - check MMC secret"},
      {401, R"(["message"])", "Unauthorized - check MMC secret"},
      {502, "", "MMC server error (502)"},
      {400, R"({"message": "bad signature S1gn-Atur3/xyz"})", "bad signature ***"},  // echoed credential
      {500, R"({"message": 7})", "7"},
      {404, "{\"message\": \"caf\xE9\"}", "caf\xEF\xBF\xBD"},  // undecodable byte replaced
      {200, R"({"error": "no credit"})", "Request failed: MMC cloud error: no credit"},
      {200, R"({"error": ""})", "Request failed: MMC cloud error: "},
      {200, R"({"error": null, "mmc_calls_today": 1})", "Request failed: MMC cloud error: None"},
      {200, R"(["results"])", "Request failed: *"},
      {200, "not json", "Request failed: *"},
      {200, "", "Request failed: *"},
      {200, "{\"results\": [], \"x\": \"\xFF\"}", "Request failed: *"},
  };
  vt_anpr_mmc client("u", kSig, "", settings_for(server));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server.route(kPath, {.status = c.status, .body = c.body, .content_type = "application/json"});
    // One client serves the whole table and its counter only grows, so each case compares the
    // difference.
    const std::uint64_t refusals = client.quota_refusals();
    std::string got;
    try {
      client.enrich(CloudImage(std::string("jpeg")), ordered_json::parse(R"([{"ocr": "A"}])"));
      got = "<nothing thrown>";
    } catch (const RuntimeError& e) {
      got = e.what();
    }
    if (c.message.back() == '*') {
      EXPECT_EQ(got.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << got;
      // The library's own wording is not fixed here, but some reason must follow the prefix.
      EXPECT_GT(got.size(), c.message.size() - 1);
    } else {
      EXPECT_EQ(got, c.message);
    }
    // Only the status tells a quota refusal, whatever the words.
    EXPECT_EQ(client.quota_refusals() - refusals, c.status == 429 ? 1u : 0u);
  }
}

TEST(CloudUpload, ConnectionFailuresAndTimeouts) {
  HttpsServer server;
  server.route(kPath, {.body = R"({"results": [{}]})", .content_type = "application/json"});
  const ordered_json items = ordered_json::parse(R"([{"ocr": "A"}])");
  const CloudImage img(std::string("jpeg"));
  // Builds a new client for each call, so no connection or state carries over from one failure to
  // the next.
  auto message = [&](CloudSettings s, int timeout) {
    vt_anpr_mmc client("u", kSig, "secret", std::move(s));
    return thrown_message([&] { client.enrich(img, items, timeout); });
  };

  const std::string refused = message({"https://127.0.0.1:" + std::to_string(closed_port()) + kPath, kHeader, {}}, 5);
  EXPECT_EQ(refused.rfind("Connection failed: ", 0), 0u) << refused;
  EXPECT_GT(refused.size(), std::string("Connection failed: ").size());

  // A certificate that is not trusted is a failure to connect, not an answer.
  const std::string untrusted = message({server.base_url() + kPath, kHeader, std::string("/nonexistent.pem")}, 5);
  EXPECT_EQ(untrusted.rfind("Connection failed: ", 0), 0u) << untrusted;

  // The scheme is checked before connecting, which is why the text names the rule and not a
  // refused connection.
  EXPECT_EQ(message({"http://127.0.0.1:1/v1/x", kHeader, {}}, 5),
            "Connection failed: only https addresses are accepted");

  // 0 fails at once without sending; a negative time-out is refused.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(message(settings_for(server), 0), "Connection failed: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  // Zero and negative time-outs differ in prefix too: zero is reported as a failed connection, a
  // negative value as a failed request.
  EXPECT_EQ(message(settings_for(server), -1), "Request failed: Timeout value out of range");
  // The server has a good answer ready for this path, so zero hits proves that neither the
  // untrusted certificate nor the two time-outs let a request through.
  EXPECT_EQ(server.hits(kPath), 0);

  SilentListener silent;
  const auto t1 = std::chrono::steady_clock::now();
  // The TCP connection succeeds and the wait happens afterwards, so the prefix is "Request failed"
  // and not "Connection failed".
  EXPECT_EQ(message({"https://127.0.0.1:" + std::to_string(silent.port) + kPath, kHeader, {}}, 1),
            "Request failed: timed out");
  // The limit was 1 second; the bound leaves room for a slow machine but still catches a client
  // that ignores it.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(4));
}

TEST(CloudUpload, RedirectToAnotherHostRefused) {
  HttpsServer service, elsewhere;
  elsewhere.route(kPath, {.body = R"({"results": [{}]})", .content_type = "application/json"});
  // The target would answer with valid results, so a client that followed the redirect would
  // succeed and the check below would fail.
  service.route(kPath, {.status = 302, .headers = {{"Location", elsewhere.base_url() + kPath}}});
  vt_anpr_mmc client("u", kSig, "secret", settings_for(service));
  std::string got =
      thrown_message([&] { client.enrich(CloudImage(std::string("jpeg")), ordered_json::parse(R"([{"ocr": "A"}])")); });
  EXPECT_EQ(got.rfind("Request failed: ", 0), 0u) << got;
  // The second server saw nothing, so the signature and the secret stayed with the configured
  // service.
  EXPECT_EQ(elsewhere.hits(kPath), 0);
}

TEST(CloudEnrich, ArgumentChecksComeFirst) {
  HttpsServer server;
  server.route(kPath, {.body = R"({"results": [{}]})", .content_type = "application/json"});
  vt_anpr_mmc client("u", "s", "", settings_for(server));
  const ordered_json one = ordered_json::parse(R"([{"ocr": "A"}])");

  // The image is invalid here too, yet the text is about the results, which fixes the order of the
  // checks. An empty array and a null value are treated alike.
  EXPECT_EQ(thrown_message([&] { client.enrich(CloudImage(), ordered_json::array()); }), "Empty ANPR results");
  EXPECT_EQ(thrown_message([&] { client.enrich(CloudImage(), ordered_json()); }), "Empty ANPR results");
  EXPECT_THROW(client.enrich(CloudImage(), ordered_json::array()), ValueError);
  // A single item that is not wrapped in an array is a wrong type, not an empty list.
  EXPECT_THROW(client.enrich(CloudImage(std::string("x")), ordered_json::object({{"ocr", "A"}})), TypeError);
  EXPECT_EQ(thrown_message([&] { client.enrich(CloudImage(), one); }), "Invalid image");
  EXPECT_EQ(thrown_message([&] { client.enrich(CloudImage(std::string()), one); }), "Invalid image");
  // A matrix with pixels is still refused when its depth is 32-bit float.
  EXPECT_EQ(thrown_message([&] { client.enrich(CloudImage(cv::Mat(4, 4, CV_32FC3)), one); }), "Invalid image");
  // Each failure above happened before anything was sent.
  EXPECT_EQ(server.hits(kPath), 0);
}

TEST(CloudEnrich, ServesThePipelineThroughTheInterface) {
  HttpsServer server;
  Captured cap;
  capture_uploads(server, cap,
                  R"({"results": [{"mmc_make": "A"}, {"mmc_make": "B"}, {"mmc_make": "C", "mmc_year": 2019}], )"
                  R"("mmc_request_id": "r9", "note": 1, "error": "slow", "mmc_daily_limit": 100})");
  vt_anpr_mmc cloud("u", "s", "", settings_for(server));
  // The calls go through the base class, so this covers the overload that takes a frame and plates
  // and builds the JSON itself.
  EnrichmentClient& client = cloud;
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(255, 0, 0));  // pure blue
  // The third plate has no text but is still sent, which keeps replies and plates matched by
  // index. Its small coordinates show that numbers are written as short decimals without an
  // exponent.
  const std::vector<PlateQuery> plates = {
      {"A", {0.1, 0.2, 0.3, 0.4}}, {"B", {0.5, 0.5, 0.6, 0.55}}, {"", {0.0016, 0.0021, 0.0047, 0.0063}}};
  const EnrichmentReply reply = client.enrich(frame, plates);
  ASSERT_EQ(reply.plates.size(), 3u);
  EXPECT_EQ(json::dumps(reply.plates[2].fields), R"({"mmc_make": "C", "mmc_year": 2019})");
  // The usage figures the service sent and its error note; its other members are dropped.
  ordered_json usage = ordered_json::object();
  reply.usage.write_to(usage);
  // The members come out in a fixed order, not in the order received: the limit precedes the
  // request id although the service sent it last. "error" appears as "mmc_error", and "note" is
  // gone.
  EXPECT_EQ(json::dumps(usage), R"({"mmc_daily_limit": 100, "mmc_request_id": "r9", "mmc_error": "slow"})");
  const auto* results = part_named(cap, "anpr_results");
  ASSERT_TRUE(results);
  EXPECT_EQ(results->content,
            R"({"results": [{"ocr": "A", "ltrb": [0.1, 0.2, 0.3, 0.4]}, {"ocr": "B", "ltrb": [0.5, 0.5, 0.6, 0.55]}, )"
            R"({"ocr": "", "ltrb": [0.0016, 0.0021, 0.0047, 0.0063]}]})");

  const auto* image = part_named(cap, "image");
  ASSERT_TRUE(image);
  cv::Mat sent = image::decode_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(image->content.data()), image->content.size()));
  // The longer side is brought down to 640 and the other follows: 1280 x 720 is halved to 640 x
  // 360.
  EXPECT_EQ(sent.cols, 640);
  EXPECT_EQ(sent.rows, 360);
  // at() takes row before column, so this is the centre of the picture. OpenCV stores blue first;
  // swapped channels would put the high value in px[2]. The limits leave room for JPEG loss.
  cv::Vec3b px = sent.at<cv::Vec3b>(180, 320);
  EXPECT_GT(px[0], 240);
  EXPECT_LT(px[1], 15);
  EXPECT_LT(px[2], 15);
}

TEST(CloudEnrich, OneClientSharedByThreads) {
  HttpsServer server;
  // Answers with the plate text it received and keeps no state, so it needs no lock and a mixed-up
  // reply is visible in the text.
  server.handle(kPath, [](const httplib::Request& req, httplib::Response& res) {
    const std::string ocr = ordered_json::parse(req.get_file_value("anpr_results").content)["results"][0]["ocr"];
    res.set_content(R"({"results": [{"mmc_plate": ")" + ocr + R"("}]})", "application/json");
  });
  // The client is const, so sharing it relies only on const methods.
  const vt_anpr_mmc client("u", "s", "", settings_for(server));
  // Sized before the threads start and never resized; each thread writes its own element, so no
  // lock is needed.
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value, because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] {
      ordered_json items = ordered_json::array({{{"ocr", "P" + std::to_string(i)}}});
      try {
        got[i] = client.enrich(CloudImage(std::string("jpeg")), items)["results"][0]["mmc_plate"];
      } catch (const std::exception& e) {
        got[i] = e.what();  // a failure, not a terminate
      }
    });
  }
  // Every thread must have finished before got is read, and a thread still joinable at destruction
  // would end the program.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "P" + std::to_string(i));
}

// ---------------------------------------------------------------- usage query

TEST(CloudUsage, AddressAndQueryText) {
  // The address is cut at the first "/v1/" and the usage path is put there: ".../api/v1/x/v1/y"
  // keeps only ".../api". An address without that segment is kept whole and extended.
  const std::pair<std::string, std::string> urls[] = {
      {"https://h/v1/mmc/anpr", "https://h/v1/mmc/usage"},
      {"https://h/api/v1/x/v1/y", "https://h/api/v1/mmc/usage"},
      {"https://h/anpr", "https://h/anpr/v1/mmc/usage"},
      {"https://h:8443/v1/", "https://h:8443/v1/mmc/usage"},
  };
  for (auto& [in, out] : urls) EXPECT_EQ(usage_url_for(in), out) << in;
  // Form encoding turns a space into "+", so a real plus must become %2B. The umlaut is encoded
  // byte by byte, and the characters ~ . _ - pass unchanged.
  EXPECT_EQ(form_encode({{"user_id", "J\xC3\xB6rg Smith"}, {"signature", "a/b+c=d&e~f.g_h-i"}}),
            "user_id=J%C3%B6rg+Smith&signature=a%2Fb%2Bc%3Dd%26e~f.g_h-i");
}

TEST(CloudUsage, RecordFromTheService) {
  HttpsServer server;
  std::mutex mutex;
  std::string target;
  // Starts as true so that the check at the end can pass only if the handler ran and found no such
  // header.
  bool secret_sent = true;
  server.handle("/v1/mmc/usage", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    target = req.target;
    secret_sent = req.has_header(kHeader);
    res.set_content(R"({"mmc_calls_today": 7, "plan": "x", "mmc_daily_limit": 100})", "application/json");
  });
  vt_anpr_mmc client("u 1", "s/2", "secret", settings_for(server));
  ordered_json record = client.status();
  // "mmc_remaining" was not sent and is reported as 0; it is not computed as 100 - 7. "plan" is
  // dropped, and the order is fixed, not the service's.
  EXPECT_EQ(record.dump(), R"({"mmc_daily_limit":100,"mmc_calls_today":7,"mmc_remaining":0})");
  EXPECT_EQ(target, "/v1/mmc/usage?user_id=u+1&signature=s%2F2");
  EXPECT_FALSE(secret_sent);
}

TEST(CloudUsage, FailuresBecomeErrorRecords) {
  HttpsServer server;
  vt_anpr_mmc client("u", kSig, "", settings_for(server));
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Usage failures come back as a record and are not thrown. The wording differs from uploads: a
  // 401 without a usable message reads "Usage check failed (401)". A signature echoed by the
  // service is masked here too.
  const Case cases[] = {
      {500, "", "Usage check failed (500)"},
      {403, R"({"message": "Login rejected"})", "Login rejected"},
      {403, "", "Access denied - check the MMC account"},
      {401, R"({"message": null})", "Usage check failed (401)"},
      {403, R"({"message": "S1gn-Atur3/xyz is revoked"})", "*** is revoked"},
  };
  for (const auto& c : cases) {
    server.route("/v1/mmc/usage", {.status = c.status, .body = c.body, .content_type = "application/json"});
    EXPECT_EQ(client.status(), ordered_json({{"error", c.error}})) << c.status << " " << c.body;
  }
  // Both bodies arrive with a good status but are not JSON objects. The text is left open because
  // it may come from the parser.
  for (const std::string body : {"[1, 2]", "nope"}) {
    server.route("/v1/mmc/usage", {.body = body, .content_type = "application/json"});
    ordered_json record = client.status();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_FALSE(record["error"].get<std::string>().empty());
  }
  // A usage record carries the bare reason, without the prefix that upload errors have.
  EXPECT_EQ(client.status(0), ordered_json({{"error", "timed out"}}));
}

// The signature travels in the usage query's address; no failure text may show it or the address.
TEST(CloudUsage, SignatureNeverInFailureTexts) {
  HttpsServer server;
  // The stall is longer than the 1 second given to the usage calls below, so they time out while
  // the signature is already in the request.
  server.route("/v1/mmc/usage", {.body = "{}", .stall = std::chrono::milliseconds(2500)});
  std::vector<std::string> texts;
  const std::string dead = "https://127.0.0.1:" + std::to_string(closed_port());
  // Three different failures: a refused connection, a name that cannot resolve because .invalid is
  // reserved, and a server that answers too late.
  for (const auto& url : {dead + kPath, std::string("https://no-such-host.invalid/v1/x"), server.base_url() + kPath}) {
    vt_anpr_mmc client("u", kSig, "secret", {url, kHeader, server.ca_bundle_path().string()});
    // A record without "error" yields an empty text, which the loop at the end rejects.
    texts.push_back(client.status(1).value("error", ""));
    texts.push_back(thrown_message([&] { client.enrich(CloudImage(std::string("j")), ordered_json::array({1})); }));
    // Also checks the lower-level function, so a text that status() would have to mask afterwards
    // is caught at its source.
    UsageAnswer raw = query_usage(usage_url_for(url), "u", kSig, 1, server.ca_bundle_path().string());
    texts.push_back(raw.message);
  }
  for (const auto& t : texts) {
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.find("S1gn"), std::string::npos) << t;
    EXPECT_EQ(t.find("signature"), std::string::npos) << t;
    EXPECT_EQ(t.find("127.0.0.1"), std::string::npos) << t;
  }
}

// ---------------------------------------------------------------- image budget

struct FakeEncoder {
  std::function<std::size_t(int quality, const cv::Mat&)> size_of;
  std::vector<int> qualities;
  std::vector<cv::Size> sizes;
  // The returned function holds a pointer to this object, so the object must stay in place for as
  // long as the encoder is in use.
  JpegEncoder fn() {
    return [this](const cv::Mat& m, int q) {
      qualities.push_back(q);
      sizes.push_back(m.size());
      // The content is the quality repeated size_of times, so the first byte of a result tells
      // which attempt was returned.
      return std::string(size_of(q, m), static_cast<char>(q));
    };
  }
};

TEST(CloudImageBudget, QualitySearchOrder) {
  // Already within the side limit, so there is no resize and the search alone decides the calls.
  cv::Mat frame(360, 640, CV_8UC3, cv::Scalar::all(90));
  struct Case {
    std::string name;
    std::function<std::size_t(int, const cv::Mat&)> size_of;
    std::vector<int> order;
    int returned_quality;
  };
  // Quality 70 is tried first and MAX_BYTES itself still fits. Otherwise 35 is tried, then a
  // binary search runs from 35 to 70. With 52 as the limit, 52 fits and the range becomes 53 to
  // 70; 61, 56, 54 and 53 fail, and 52 is returned. The ends are not remembered, so 70 or 35 can
  // be encoded a second time.
  const Case cases[] = {
      {"fits at 70 exactly", [](int, const cv::Mat&) { return MAX_BYTES; }, {70}, 70},
      {"fits up to 52",
       [](int q, const cv::Mat&) { return q <= 52 ? MAX_BYTES : MAX_BYTES + 1; },
       {70, 35, 52, 61, 56, 54, 53},
       52},
      {"fits up to 69",
       [](int q, const cv::Mat&) { return q <= 69 ? MAX_BYTES - 5 : MAX_BYTES + 1; },
       {70, 35, 52, 61, 66, 68, 69, 70},
       69},
      {"only 35 fits",
       [](int q, const cv::Mat&) { return q == 35 ? 10 : MAX_BYTES + 1; },
       {70, 35, 52, 43, 38, 36, 35},
       35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEncoder enc{c.size_of, {}, {}};
    std::string out = to_jpeg_bytes(CloudImage(frame), enc.fn());
    EXPECT_EQ(enc.qualities, c.order);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], static_cast<char>(c.returned_quality));
    EXPECT_LE(out.size(), MAX_BYTES);
  }
}

TEST(CloudImageBudget, LastResortShrink) {
  struct Case {
    // Sides are cut to whole pixels. In the second case 3 * 640 / 2000 = 0.96 becomes 0 and no
    // image is left. In the third, 3 * 0.64 = 1.92 becomes 1, and the later factor 0.45 is held at
    // one pixel. The first goes from 640 x 360 to 288 x 162.
    cv::Size in, after_cap, after_shrink;
  };
  // q35 is four times the budget: sqrt(1/4) * 0.9 = 0.45.
  const Case cases[] = {
      {{640, 360}, {640, 360}, {288, 162}},
      {{2000, 3}, {640, 0}, {0, 0}},    // first reduction leaves a zero side: no image
      {{1000, 3}, {640, 1}, {288, 1}},  // never below one pixel
  };
  for (const auto& c : cases) {
    // Too big at full width for each quality, and after the shrink still too big at 70. That
    // forces the whole path: 70, 35, shrink, 70, 35.
    FakeEncoder enc{
        [](int q, const cv::Mat& m) { return m.cols > 300 || q == 70 ? 4 * MAX_BYTES : std::size_t{100}; }, {}, {}};
    std::string out = to_jpeg_bytes(CloudImage(cv::Mat(c.in, CV_8UC3, cv::Scalar::all(7))), enc.fn());
    if (c.after_cap.height == 0) {
      EXPECT_TRUE(out.empty());
      // A picture without area never reaches the encoder.
      EXPECT_TRUE(enc.qualities.empty());
      continue;
    }
    // The checks below step two back from the end of the recorded calls, so there must be at least
    // two.
    ASSERT_GE(enc.sizes.size(), 2u);
    EXPECT_EQ(enc.sizes.front(), c.after_cap);
    EXPECT_EQ(enc.sizes.back(), c.after_shrink);
    EXPECT_EQ(std::vector<int>(enc.qualities.end() - 2, enc.qualities.end()), (std::vector<int>{70, 35}));
    EXPECT_EQ(out.size(), 100u);  // q70 still too big after the shrink: q35 whatever its size
  }
}

TEST(CloudImageBudget, SidesAndBudgetWithTheRealEncoder) {
  const std::pair<cv::Size, cv::Size> cases[] = {
      {{1280, 720}, {640, 360}}, {{641, 480}, {640, 479}}, {{640, 480}, {640, 480}}, {{320, 240}, {320, 240}}};
  // The sizes show the cut again: 480 * 640 / 641 is 479.25 and gives 479. Images within the limit
  // keep their size, and smaller ones are not enlarged.
  for (auto& [in, out] : cases) {
    std::string jpeg = to_jpeg_bytes(CloudImage(cv::Mat(in, CV_8UC3, cv::Scalar(10, 20, 30))));
    cv::Mat back = image::decode_bytes(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
    EXPECT_EQ(back.size(), out) << in;
  }

  // Noise does not compress: the search has to go below quality 70 or shrink the image.
  cv::Mat noise(640, 640, CV_8UC3);
  // The fixed seed gives the same noise on each run, so the sizes below do not vary.
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  // A precondition: if quality 70 already fitted, the test would not reach the search at all.
  ASSERT_GT(jpeg_encode(noise, 70).size(), MAX_BYTES);
  std::string jpeg = to_jpeg_bytes(CloudImage(noise));
  ASSERT_FALSE(jpeg.empty());
  EXPECT_LE(jpeg.size(), MAX_BYTES);
  cv::Mat back = image::decode_bytes(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
  EXPECT_LE(std::max(back.cols, back.rows), MAX_SIDE);

  // Grey pixels become three equal channels.
  std::string grey = to_jpeg_bytes(CloudImage(cv::Mat(50, 60, CV_8UC1, cv::Scalar(128))));
  cv::Mat g = image::decode_bytes(std::span(reinterpret_cast<const std::uint8_t*>(grey.data()), grey.size()));
  cv::Vec3b px = g.at<cv::Vec3b>(25, 30);
  EXPECT_NEAR(px[0], 128, 2);
  // JPEG may shift the grey level a little, but the three channels must stay exactly equal.
  EXPECT_EQ(px[0], px[1]);
  EXPECT_EQ(px[1], px[2]);
}

TEST(CloudImageBudget, EncodedBytesPassThroughUpToFiveMiB) {
  // The limit itself still passes through unchanged; one byte more and the content has to be a
  // readable image. Failure there is an empty string, not an exception.
  std::string exact(RAW_PASS_BYTES, 'x');  // not even an image: never examined
  EXPECT_EQ(to_jpeg_bytes(CloudImage(exact)), exact);
  EXPECT_TRUE(to_jpeg_bytes(CloudImage(exact + "x")).empty());  // decoded, and undecodable

  // A larger real file is decoded and re-encoded under the budget.
  cv::Mat noise(1400, 1400, CV_8UC3);
  cv::RNG rng(3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  std::vector<std::uint8_t> png;
  cv::imencode(".png", noise, png);
  // The raw pixels take 1400 * 1400 * 3 = 5,880,000 bytes and noise hardly shrinks as PNG, so the
  // file stays above the limit and takes the decoding path.
  ASSERT_GT(png.size(), RAW_PASS_BYTES);
  std::string big(png.begin(), png.end());
  std::string jpeg = to_jpeg_bytes(CloudImage(big));
  ASSERT_GE(jpeg.size(), 2u);
  // These two bytes open every JPEG file, which shows that the PNG was re-encoded and not passed
  // on.
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_LE(jpeg.size(), MAX_BYTES);
}

}  // namespace
}  // namespace vantoria::enrichment
