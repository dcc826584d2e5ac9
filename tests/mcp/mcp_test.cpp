/*
 * Drives the MCP tool server in two ways: directly through its tool handlers, and through the
 * streamable HTTP session manager that wraps it. A scripted host supplies recognition, status and
 * history and records what reaches it, so a test can compare the answer and the calls behind it.
 * The transport fixture builds on the tool fixture, moves the server into the manager and replaces
 * the session clock with a variable, so expiry is tested by adding minutes. Most answers are
 * compared as exact text, which makes key order, spacing and number form part of the contract.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/version.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/server.hpp"
#include "mcp/transport.hpp"

using namespace vantoria;
using namespace vantoria::mcp;

namespace {

// The server as the tools see it: a scripted recognition, status and history.
struct FakeHost : McpHost {
  // One recognition request as it reached the host; region stays empty when the caller gave none.
  struct Call {
    std::string bytes, label;
    std::optional<std::string> region;
  };
  // Whole numbers and fractions are mixed, so the answers show which form is kept: 0.245 seconds
  // becomes 245.0 milliseconds, while the whole 3 seconds becomes 3000.
  ordered_json result = ordered_json::parse(R"({"detection_id": 7, "results": [
      {"ocr": "VT482KX", "ocr_conf": 87, "ltrb": [412, 300.25, 640.15, 360], "ltrb_conf": 93.456}],
      "processing_sec": 0.245, "detector_sec": 0.1, "ocr_sec": 3})");
  // When set, process_image records the call and then throws a RuntimeError with this text in
  // place of returning result.
  std::optional<std::string> failure;
  StatusSnapshot snapshot;
  // Newest first, as two rows told apart by id. Setting it to nullopt plays a host that has no
  // history to give.
  std::optional<ordered_json> rows = ordered_json::array({ordered_json{{"id", 2}}, ordered_json{{"id", 1}}});
  // Neither this list nor limits is locked, so a test may have only one recognition and one
  // history request running at a time.
  std::vector<Call> calls;
  std::vector<std::int64_t> limits;
  // Runs inside process_image on the calling thread, before failure is looked at, so a test can
  // hold a recognition open for as long as it needs.
  std::function<void()> during_recognition;

  ordered_json process_image(const std::string& bytes, const std::string& label,
                             const std::optional<std::string>& region) override {
    calls.push_back({bytes, label, region});
    if (during_recognition) during_recognition();
    if (failure) throw RuntimeError(*failure);
    return result;
  }
  StatusSnapshot status() override { return snapshot; }
  std::optional<ordered_json> history(std::int64_t limit) override {
    // The limit is recorded but not applied, which is why the rows come back whole even for 0 and
    // -1.
    limits.push_back(limit);
    return rows;
  }
};

struct LogLine {
  LogLevel level;
  std::string message;
};

// Builds a fresh server on a fresh fake host for each test and collects its log lines. Tests
// change the host's fields after the server exists, which works because both hold the same shared
// object.
class Mcp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without MCP the factory returns null, so no test may go on to use server.
    if (!MCP_AVAILABLE) GTEST_SKIP() << "built without MCP";
    server = create_mcp_server(host, [this](LogLevel level, const std::string& m) {
      // The slow-call test runs two tool calls on separate threads and both log through here, so
      // the append needs the lock.
      std::lock_guard lock(log_mutex);
      log.push_back({level, m});
    });
  }

  // The answer's text and error flag.
  std::pair<std::string, bool> call(const std::string& name, const std::string& arguments = "{}") {
    // Arguments are given as JSON text and parsed here. The checks below run on each call, so
    // every answer fetched this way is held to a single text item.
    ToolAnswer a = server->call_tool_handler(name, ordered_json::parse(arguments));
    EXPECT_EQ(a.content.size(), 1u);
    EXPECT_EQ(a.content[0]["type"], "text");
    return {a.content[0]["text"].get<std::string>(), a.is_error};
  }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::unique_ptr<McpServer> server;
  std::mutex log_mutex;
  std::vector<LogLine> log;
};

}  // namespace

// A plain TEST without the fixture, so it is not skipped in a build without MCP: the factory must
// return null exactly when MCP_AVAILABLE is false. It also shows that the log sink may be left
// out.
TEST(McpBuild, ServerExistsOnlyWithMcp) {
  auto server = create_mcp_server(std::make_shared<FakeHost>());
  EXPECT_EQ(server != nullptr, MCP_AVAILABLE);
}

TEST_F(Mcp, CatalogueIsExactAndStable) {
  // Compared byte for byte, so a change of wording, key order or default in a tool has to be
  // repeated here. The J delimiter is needed because a description ending in a closing bracket and
  // a quote would end a plain raw string early.
  const std::string expected =
      R"J([{"name": "detect_plate", "description": "Detect license plates in an image. Provide the image as a base64-encoded string. Returns plate text, confidence, and bounding box for each detection.", )J"
      R"J("inputSchema": {"type": "object", "properties": {"image_base64": {"type": "string", "description": "Base64-encoded image data (JPEG or PNG)"}, )J"
      R"J("region": {"type": "string", "description": "Region hint: euplus, na, korea, china, japan, univ", "default": "univ"}}, "required": ["image_base64"]}}, )J"
      R"J({"name": "detect_plate_url", "description": "Detect license plates from an image URL. The server will download the image and run detection.", )J"
      R"J("inputSchema": {"type": "object", "properties": {"image_url": {"type": "string", "description": "URL of the image to process"}, )J"
      R"J("region": {"type": "string", "description": "Region hint: euplus, na, korea, china, japan, univ", "default": "univ"}}, "required": ["image_url"]}}, )J"
      R"J({"name": "list_regions", "description": "List all supported regions and country aliases for ANPR recognition.", "inputSchema": {"type": "object", "properties": {}}}, )J"
      R"J({"name": "server_status", "description": "Get the current ANPR server status including model info, uptime, and health.", "inputSchema": {"type": "object", "properties": {}}}, )J"
      R"J({"name": "get_history", "description": "Get recent ANPR detection history.", "inputSchema": {"type": "object", "properties": {"limit": {"type": "integer", "description": "Maximum number of results (default 20)", "default": 20}}}}])J";
  EXPECT_EQ(json::dumps(server->list_tools_handler()), expected);
  // Compares addresses: both calls must hand back the same stored object, not two equal copies.
  EXPECT_EQ(&server->list_tools_handler(), &server->list_tools_handler());
  EXPECT_EQ(server->name(), "vantoria-anpr");
  // Three list requests so far, one for the text and two for the address comparison, each with one
  // log line.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].level, LogLevel::Debug);
  EXPECT_EQ(log[0].message, "MCP: Tool list requested");
}

TEST_F(Mcp, ToolCallsAnswerOneTextItem) {
  struct Case {
    const char* name;
    const char* arguments;
    std::string text;
    bool is_error;
  };
  // What the host's default result must turn into. 93.456 is rounded to 93.46. The box is rounded
  // to one decimal: 300.25 is an exact tie and goes to the even 300.2, while 640.15 is held as a
  // double just below its tie and gives 640.1. The whole numbers 412 and 360 stay whole.
  const std::string detection =
      R"({"plates": [{"plate_text": "VT482KX", "confidence": 87, "detection_confidence": 93.46, "bbox": [412, 300.2, 640.1, 360]}], )"
      R"("count": 1, "processing_time_ms": 245.0, "detector_time_ms": 100.0, "ocr_time_ms": 3000})";
  // Expected for each spelling of the loopback host in the table, the name as well as the numeric
  // forms: 0x7f000001 is 127 * 2^24 + 1, which is 2130706433 in decimal, and 127.1 is the short
  // form of the same address.
  const std::string internal = R"({"error": "URLs pointing to private/internal networks are not allowed"})";
  // The second image has a line break inside its base64 and is still accepted, and unknown
  // arguments such as extra are ignored. A missing argument is reported by its quoted name alone.
  // Tool names are matched with their case, so Detect_Plate is unknown.
  const std::vector<Case> cases = {
      {"detect_plate", R"({"image_base64": "SU1H"})", detection, false},
      {"detect_plate", R"({"image_base64": "SU1\nH", "region": "germany", "extra": 1})", detection, false},
      {"detect_plate", "{}", R"({"error": "'image_base64'"})", true},
      {"detect_plate", R"({"image_base64": "abcde"})",
       R"({"error": "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"})",
       true},
      {"detect_plate", R"({"image_base64": 5})",
       R"({"error": "argument should be a bytes-like object or ASCII string, not 'int'"})", true},
      {"detect_plate_url", "{}", R"({"error": "'image_url'"})", true},
      {"detect_plate_url", R"({"image_url": "http://127.0.0.1:9/a.jpg"})", internal, true},
      {"detect_plate_url", R"({"image_url": "http://127.1:9/a.jpg"})", internal, true},
      {"detect_plate_url", R"({"image_url": "http://0x7f000001:9/a.jpg"})", internal, true},
      {"detect_plate_url", R"({"image_url": "http://2130706433:9/a.jpg"})", internal, true},
      {"detect_plate_url", R"({"image_url": "http://localhost:9/a.jpg"})", internal, true},
      {"detect_plate_url", R"({"image_url": "file:///etc/hostname"})",
       R"({"error": "Only http and https URLs can be fetched, not 'file'"})", true},
      {"list_regions", R"({"anything": true})",
       R"({"major_regions": ["euplus", "na", "korea", "china", "japan", "univ"]})", false},
      {"Detect_Plate", "{}", R"({"error": "Unknown tool: Detect_Plate"})", true},
      {"", "{}", R"({"error": "Unknown tool: "})", true},
      {"get_history", "{}", R"([{"id": 2}, {"id": 1}])", false},
      {"get_history", R"({"limit": 0})", R"([{"id": 2}, {"id": 1}])", false},
      {"get_history", R"({"limit": -1})", R"([{"id": 2}, {"id": 1}])", false},
      {"get_history", R"({"limit": "5"})", R"({"error": "limit must be an integer, not str"})", true},
      {"get_history", R"({"limit": 2.5})", R"({"error": "limit must be an integer, not float"})", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.arguments);
    auto [text, is_error] = call(c.name, c.arguments);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(is_error, c.is_error);
  }
  // Only the two good recognitions reached the road, labelled, the region only when given.
  ASSERT_EQ(host->calls.size(), 2u);
  // SU1H is base64 for the three bytes IMG, so the host gets decoded data and not the argument's
  // text.
  EXPECT_EQ(host->calls[0].bytes, "IMG");
  EXPECT_EQ(host->calls[0].label, "mcp-agent");
  EXPECT_EQ(host->calls[0].region, std::nullopt);
  EXPECT_EQ(host->calls[1].region, "germany");
  // 20 is filled in when no limit is given, and 0 and -1 are passed on as they are. The text and
  // the fraction are refused before the host is asked, so they leave no entry.
  EXPECT_EQ(host->limits, (std::vector<std::int64_t>{20, 0, -1}));
}

TEST_F(Mcp, RecognitionEdgeCases) {
  // The given 0.0 stays a fraction after scaling, while the absent detector_sec and ocr_sec are
  // answered as a whole 0.
  host->result = ordered_json::parse(R"({"results": [], "processing_sec": 0.0})");
  EXPECT_EQ(call("detect_plate", R"({"image_base64": "SU1H"})").first,
            R"({"plates": [], "count": 0, "processing_time_ms": 0.0, "detector_time_ms": 0, "ocr_time_ms": 0})");

  host->result =
      ordered_json::parse(R"({"results": [{"ocr": "Ö123", "ocr_conf": 90, "ltrb": [1, 2, 3, 4], "ltrb_conf": 80}]})");
  EXPECT_EQ(
      call("detect_plate", R"({"image_base64": "SU1H"})").first,
      R"({"plates": [{"plate_text": "\u00d6123", "confidence": 90, "detection_confidence": 80, "bbox": [1, 2, 3, 4]}], )"
      R"("count": 1, "processing_time_ms": 0, "detector_time_ms": 0, "ocr_time_ms": 0})");

  // A record without ocr_conf turns the whole answer into an error that names the key; no partial
  // plate list is returned.
  host->result = ordered_json::parse(R"({"results": [{"ocr": "X", "ltrb": [1, 2, 3, 4], "ltrb_conf": 80}]})");
  EXPECT_EQ(call("detect_plate", R"({"image_base64": "SU1H"})"),
            std::make_pair(std::string(R"({"error": "'ocr_conf'"})"), true));

  // The host throws before it returns result, so the incomplete record left over from the case
  // above plays no part. The exception's text becomes the error unchanged.
  host->failure = "503: Models not loaded";
  EXPECT_EQ(call("detect_plate", R"({"image_base64": "SU1H"})").first, R"({"error": "503: Models not loaded"})");
}

TEST_F(Mcp, ServerStatus) {
  // 12.3456 must come out as 12.35. The entries of models are spread into the top level of the
  // answer, while health stays a nested object at the end.
  host->snapshot = {
      .detector_loaded = true,
      .ocr_loaded = true,
      .uptime_seconds = 12.3456,
      .request_count = 4,
      .error_count = 1,
      .models = ordered_json::parse(R"({"detector_version": "v17", "ocr_version": "v17", "region": "eude"})"),
      .health = ordered_json::parse(R"({"healthy": true})")};
  EXPECT_EQ(call("server_status").first,
            std::string(R"({"status": "online", "sdk_version": ")") + kVersion +
                R"(", "models_loaded": true, "uptime_seconds": 12.35, "requests_served": 4, "errors": 1, )"
                R"("detector_version": "v17", "ocr_version": "v17", "region": "eude", "health": {"healthy": true}})");

  // One unloaded model is enough for degraded. The uptime is a fraction by type, so 3 is written
  // 3.0. Each absent model entry is shown as a question mark, and health is left out because the
  // snapshot has none.
  host->snapshot = {
      .detector_loaded = true, .ocr_loaded = false, .uptime_seconds = 3, .models = ordered_json::object()};
  EXPECT_EQ(call("server_status").first,
            std::string(R"({"status": "degraded", "sdk_version": ")") + kVersion +
                R"(", "models_loaded": false, "uptime_seconds": 3.0, "requests_served": 0, "errors": 0, )"
                R"("detector_version": "?", "ocr_version": "?", "region": "?"})");

  // A host with no history is answered with an empty list and not with an error.
  host->rows = std::nullopt;
  EXPECT_EQ(call("get_history", R"({"limit": 5})").first, "[]");
}

TEST_F(Mcp, LogsCallsAndFailures) {
  call("list_regions");
  call("Detect_Plate");
  // The successful call logs one line; the failing one logs the call and then the error, which
  // makes three.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].level, LogLevel::Info);
  EXPECT_EQ(log[0].message, "MCP: Tool call: list_regions");
  EXPECT_EQ(log[1].message, "MCP: Tool call: Detect_Plate");
  EXPECT_EQ(log[2].level, LogLevel::Error);
  EXPECT_EQ(log[2].message, "MCP tool error: Unknown tool: Detect_Plate");
}

// ---- the streamable-HTTP transport ----

namespace {

// Both media types have to be named: the exchanges below get 406 for application/json alone and
// for a wildcard.
constexpr const char* kBothAccepted = "application/json, text/event-stream";

// Puts the server behind the session manager and sends it whole HTTP requests without a socket.
// Time stands still unless a test moves now, so sessions age only by the amounts written in the
// test.
class Transport : public Mcp {
 protected:
  void SetUp() override {
    Mcp::SetUp();
    // GTEST_SKIP leaves only the base SetUp, so without this check a null server would be moved
    // into the manager.
    if (IsSkipped()) return;
    limits.clock = [this] { return now; };
    // The manager takes over the server, so the inherited server pointer is empty from here on and
    // the call helper cannot be used in these tests.
    manager =
        std::make_unique<StreamableHttpSessionManager>(std::shared_ptr<const McpServer>(std::move(server)), limits);
  }

  // Sends a POST with the headers the transport demands. A header from the caller replaces the
  // default of the same name, and an empty value removes it: {"Content-Type", ""} sends none at
  // all.
  HttpResponse post(const std::string& body, Headers headers = {}) {
    Headers all = {{"Accept", kBothAccepted}, {"Content-Type", "application/json"}};
    for (auto& h : headers) {
      // Names are compared exactly, so a lower-case accept is added beside the default Accept and
      // does not replace it.
      std::erase_if(all, [&](auto& a) { return a.first == h.first; });
      if (!h.second.empty()) all.push_back(h);
    }
    return manager->handle_request({"POST", all, body});
  }

  // Opens a new session and returns its id, or empty text when the reply has no session header.
  // Each call takes up one more place in the manager.
  std::string initialize(const std::string& version = "2025-11-25") {
    auto r = post(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": ")" + version +
                  R"(", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})");
    EXPECT_EQ(r.status, 200);
    return r.header("Mcp-Session-Id").value_or("");
  }

  // Asks whether a session exists, but also counts as use of it: a successful ping restarts the
  // session's idle time, so the order of pings matters in the expiry test.
  HttpResponse ping(const std::string& session) {
    return post(R"({"jsonrpc": "2.0", "id": 9, "method": "ping"})", {{"Mcp-Session-Id", session}});
  }

  std::chrono::steady_clock::time_point now{};
  // Apart from the clock these keep their defaults, and the expiry test depends on them, for
  // instance on room for 64 sessions.
  SessionLimits limits;
  std::unique_ptr<StreamableHttpSessionManager> manager;
};

}  // namespace

TEST_F(Transport, Initialize) {
  struct Case {
    std::string asked, answered;
  };
  // The first three versions are supported and echoed back. An older one and an empty one are not
  // refused; they are answered with the newest of the three.
  for (auto& c : std::vector<Case>{{"2025-11-25", "2025-11-25"},
                                   {"2025-06-18", "2025-06-18"},
                                   {"2025-03-26", "2025-03-26"},
                                   {"2024-11-05", "2025-11-25"},
                                   {"", "2025-11-25"}}) {
    SCOPED_TRACE(c.asked);
    // The request id is text here and must return as text, not as a number.
    auto r = post(R"({"jsonrpc": "2.0", "id": "a", "method": "initialize", "params": {"protocolVersion": ")" + c.asked +
                  R"("}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(
        r.body,
        R"({"jsonrpc": "2.0", "id": "a", "result": {"protocolVersion": ")" + c.answered +
            R"(", "capabilities": {"tools": {"listChanged": false}}, "serverInfo": {"name": "vantoria-anpr", "version": ")" +
            kVersion + R"("}}})");
    const std::string id = r.header("Mcp-Session-Id").value_or("");
    EXPECT_EQ(id.size(), 32u);
    // Finding no character outside the set means the id is made of lower-case hex digits only.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // One session for each of the five requests, including the two whose version was not supported.
  EXPECT_EQ(manager->session_count(), 5u);
  EXPECT_NE(initialize(), initialize());
}

// Runs one table of requests against a single session, which each refusal must leave usable for
// the rows after it. Faults of the transport, such as a bad session, version, media type or
// message form, give a 4xx status. An unknown method or bad parameters give 200 with a JSON-RPC
// error, and a failing tool gives 200 with a result whose isError is true.
TEST_F(Transport, Exchanges) {
  const std::string sid = initialize();
  struct Case {
    std::string method;
    std::string body;
    Headers headers;
    int status;
    std::string reply;  // exact body; "*" any
  };
  const Headers in_session = {{"Mcp-Session-Id", sid}};
  // Header names count in any case, and the content type may be written in capitals and carry a
  // charset.
  const Headers lower_case = {
      {"mcp-session-id", sid}, {"accept", kBothAccepted}, {"content-type", "Application/JSON; charset=utf-8"}};
  // The tool's answer is JSON held as text inside the JSON-RPC reply, so its quotes appear escaped
  // once.
  const std::string list_regions_text =
      R"({\"major_regions\": [\"euplus\", \"na\", \"korea\", \"china\", \"japan\", \"univ\"]})";
  // clang-format off
  const std::vector<Case> cases = {
      {"POST", R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", in_session, 202, ""},
      {"POST", R"({"jsonrpc": "2.0", "id": 4, "result": {}})", in_session, 202, ""},
      {"POST", R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})", in_session, 200, R"({"jsonrpc": "2.0", "id": 2, "result": {}})"},
      {"POST", R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})", lower_case, 200, R"({"jsonrpc": "2.0", "id": 2, "result": {}})"},
      {"POST", R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "list_regions"}})", in_session, 200,
       R"({"jsonrpc": "2.0", "id": 3, "result": {"content": [{"type": "text", "text": ")" + list_regions_text + R"("}], "isError": false}})"},
      {"POST", R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "Detect_Plate", "arguments": {}}})", in_session, 200,
       R"({"jsonrpc": "2.0", "id": 3, "result": {"content": [{"type": "text", "text": "{\"error\": \"Unknown tool: Detect_Plate\"}"}], "isError": true}})"},
      {"POST", R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"arguments": {}}})", in_session, 200,
       R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "Invalid params: tools/call needs a text name"}})"},
      {"POST", R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": 7}})", in_session, 200, "*"},
      {"POST", R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "get_history", "arguments": "x"}})", in_session, 200,
       R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "Invalid params: arguments must be an object"}})"},
      {"POST", R"({"jsonrpc": "2.0", "id": 5, "method": "resources/list"})", in_session, 200,
       R"({"jsonrpc": "2.0", "id": 5, "error": {"code": -32601, "message": "Method not found"}})"},
      {"POST", R"({"jsonrpc": "2.0", "id": 6, "method": "ping"})", {}, 400,
       R"({"jsonrpc": "2.0", "id": 6, "error": {"code": -32000, "message": "Bad Request: Missing session ID"}})"},
      {"POST", R"({"jsonrpc": "2.0", "id": 6, "method": "ping"})", {{"Mcp-Session-Id", std::string(32, 'f')}}, 404,
       R"({"jsonrpc": "2.0", "id": 6, "error": {"code": -32001, "message": "Session not found"}})"},
      {"POST", R"({"jsonrpc": "2.0", "id": 6, "method": "ping"})", {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "1999-01-01"}}, 400,
       R"({"jsonrpc": "2.0", "id": 6, "error": {"code": -32000, "message": "Bad Request: Unsupported protocol version: 1999-01-01"}})"},
      {"POST", R"({"jsonrpc": "2.0", "id": 6, "method": "ping"})", {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2025-03-26"}}, 200, "*"},
      {"POST", R"({"jsonrpc": "2.0", "id": 6, "method": "ping"})", {{"Mcp-Session-Id", sid}, {"Accept", "application/json"}}, 406, "*"},
      {"POST", R"({"jsonrpc": "2.0", "id": 6, "method": "ping"})", {{"Mcp-Session-Id", sid}, {"Accept", "*/*"}}, 406, "*"},
      {"POST", R"({"jsonrpc": "2.0", "id": 6, "method": "ping"})", {{"Mcp-Session-Id", sid}, {"Content-Type", "text/plain"}}, 415, "*"},
      {"POST", R"({"jsonrpc": "2.0", "id": 6, "method": "ping"})", {{"Mcp-Session-Id", sid}, {"Content-Type", ""}}, 415, "*"},
      {"POST", R"({"jsonrpc": "2.0", "id": 6,)", in_session, 400,
       R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}})"},
      {"POST", R"([{"jsonrpc": "2.0", "id": 6, "method": "ping"}])", in_session, 400,
       R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request: one JSON-RPC message per request"}})"},
      {"POST", R"({"jsonrpc": "1.0", "id": 6, "method": "ping"})", in_session, 400, "*"},
      {"POST", R"({"jsonrpc": "2.0", "id": null, "method": "ping"})", in_session, 400, "*"},
      {"POST", R"({"jsonrpc": "2.0", "id": 6, "method": "ping", "params": [1]})", in_session, 400, "*"},
      {"POST", R"("ping")", in_session, 400, "*"},
      {"GET", "", in_session, 405, "*"},
      {"PUT", "", in_session, 405, "*"},
  };
  // clang-format on
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // Other methods bypass post, which would set the method to POST and add its default headers.
    HttpResponse r =
        c.method == "POST" ? post(c.body, c.headers) : manager->handle_request({c.method, c.headers, c.body});
    EXPECT_EQ(r.status, c.status);
    if (c.reply != "*") {
      EXPECT_EQ(r.body, c.reply);
    }
    // A 405 has to tell the client which methods are served; GET is not among them, so there is no
    // separate event stream to open.
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow"), "POST, DELETE");
    }
    if (c.status == 202) {
      EXPECT_EQ(r.body, "");
    }
  }

  // DELETE ends the session; the id is then unknown.
  EXPECT_EQ(manager->handle_request({"DELETE", {}, ""}).status, 400);
  // Only the session header is sent, so DELETE must not demand Accept or Content-Type as POST
  // does.
  EXPECT_EQ(manager->handle_request({"DELETE", in_session, ""}).status, 200);
  EXPECT_EQ(ping(sid).status, 404);
  EXPECT_EQ(manager->handle_request({"DELETE", in_session, ""}).status, 404);
}

// Nesting past the reader's cap is a parse error, not a stack exhausted by copying the params.
TEST_F(Transport, RefusesMessagesNestedPastTheCap) {
  const std::string sid = initialize();
  // Puts depth nested empty arrays into an argument that get_history has no use for, so the
  // nesting alone decides the outcome. A depth of 2 gives [[]].
  const auto history_call = [](int depth) {
    return R"({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "get_history", "arguments": {"x": )" +
           std::string(depth, '[') + std::string(depth, ']') + "}}}";
  };
  // A hundred levels, with the objects around them, are still under the cap.
  EXPECT_EQ(post(history_call(100), {{"Mcp-Session-Id", sid}}).status, 200);
  for (const int depth : {5000, 200'000}) {
    // The refusal comes while the text is being read, so the reply has a null id although the
    // message says 7.
    const HttpResponse r = post(history_call(depth), {{"Mcp-Session-Id", sid}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}})");
  }
}

TEST_F(Transport, SessionsExpireAndOnlyAnIdleOneMakesRoom) {
  const std::string idle = initialize();
  const std::string busy = initialize();
  // Both sessions have been unused for 29 minutes and still exist, but only busy is renewed. Two
  // minutes later idle has reached 31 minutes and is gone, while busy stands at 2.
  now += std::chrono::minutes(29);
  EXPECT_EQ(ping(busy).status, 200);
  now += std::chrono::minutes(2);
  EXPECT_EQ(ping(idle).status, 404);
  EXPECT_EQ(ping(busy).status, 200);

  // busy and 63 newcomers fill the 64 places. They are opened one second apart so that their last
  // uses differ and the least recently used one is well defined; ids[1] is the oldest newcomer.
  std::vector<std::string> ids = {busy};
  for (int i = 0; i < 63; ++i) {
    now += std::chrono::seconds(1);
    ids.push_back(initialize());
  }
  EXPECT_EQ(manager->session_count(), 64u);
  // Full of sessions in use: newcomers are refused, however many, and nobody loses a session.
  const std::string again = R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})";
  for (int i = 0; i < 100; ++i) {
    // The clock stands still in this loop. The least recently used session is busy, idle for 63
    // seconds, which is too short for it to give up its place.
    const HttpResponse refused = post(again);
    ASSERT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Mcp-Session-Id"), std::nullopt);
    EXPECT_EQ(
        refused.body,
        R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": "Service Unavailable: too many sessions in use"}})");
  }
  EXPECT_EQ(manager->session_count(), 64u);
  now += std::chrono::seconds(1);
  EXPECT_EQ(ping(ids[1]).status, 200);  // with busy the least recently used, both still there
  EXPECT_EQ(ping(busy).status, 200);

  // Once the least recently used has been idle five minutes it makes room.
  now += std::chrono::minutes(5);
  // These two pings take busy and ids[1] out of danger. ids[2] was opened two seconds into the
  // filling and has now been idle for 362 seconds, more than the five minutes.
  EXPECT_EQ(ping(busy).status, 200);
  EXPECT_EQ(ping(ids[1]).status, 200);  // ids[2] is the least recently used now
  const std::string newcomer = initialize();
  // One session left and one came, so the count stays at the limit.
  EXPECT_EQ(manager->session_count(), 64u);
  EXPECT_EQ(ping(ids[2]).status, 404);
  EXPECT_EQ(ping(busy).status, 200);
  EXPECT_EQ(ping(newcomer).status, 200);

  // After close even the session opened last is unknown.
  manager->close();
  EXPECT_EQ(ping(newcomer).status, 404);
}

// Holds a recognition open in one session and shows that another session, and even a ping in the
// same one, is answered meanwhile. A lock held across the tool call would make the wait for the
// second call time out.
TEST_F(Transport, ASlowToolCallHoldsUpNoOtherSession) {
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  host->during_recognition = [&] {
    // A promise can be fulfilled only once, so this hook allows a single detect_plate in the test.
    entered.set_value();
    // The wait has an end because the future from std::async blocks in its destructor: if an
    // assertion below leaves the test before the release, it ends after 20 seconds at the latest
    // and does not hang.
    release_future.wait_for(std::chrono::seconds(20));
  };
  const std::string a = initialize();
  const std::string b = initialize();
  auto slow = std::async(std::launch::async, [&] {
    return post(
        R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "detect_plate", "arguments": {"image_base64": "SU1H"}}})",
        {{"Mcp-Session-Id", a}});
  });
  // Makes sure the slow call is inside the recognition, and not just about to start, before the
  // other session is tried.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto other = std::async(std::launch::async, [&] {
    return post(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "list_regions"}})",
                {{"Mcp-Session-Id", b}});
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);  // while the first still runs
  EXPECT_EQ(other.get().status, 200);
  EXPECT_EQ(ping(a).status, 200);
  // Has to come before slow.get(), which would otherwise sit out the hook's 20 seconds.
  release.set_value();
  EXPECT_EQ(slow.get().status, 200);
}
