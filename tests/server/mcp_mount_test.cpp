// The "/mcp" mount inside the application (no socket): both paths reach one session manager,
// shut-down ends its sessions, and the host answers for a server without models or database.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "mcp/server.hpp"
#include "server/app.hpp"
#include "server/mcp_host.hpp"
#include "server/mcp_mount.hpp"
#include "server/state.hpp"

namespace vantoria::server {
namespace {

namespace fs = std::filesystem;

// Drives the MCP endpoint by calling the application's header and request hooks directly. Each
// test gets a fresh application with one worker thread and its own home folder, set in the
// environment before create_app() runs. The helpers send JSON-RPC messages through both hooks:
// initialize() opens a session and hands back its id, which ping() sends along to see whether the
// session still lives. Through ctx() the tests also start and end the session manager, or take
// models, database and worker pool in hand.
class McpMount : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vt-mcp-mount-test-" + std::to_string(::getpid()));
    setenv("VANTORIA_ANPR_HOME", home_.c_str(), 1);
    app_ = create_app(ordered_json{{"server", {{"host", "127.0.0.1"}, {"port", 0}, {"threads", 1}}},
                                   {"storage", ordered_json::object()}});
  }
  void TearDown() override {
    app_.reset();
    unsetenv("VANTORIA_ANPR_HOME");
    std::error_code ec;
    // The error_code overload does not throw, so a folder that was never made cannot fail the
    // test.
    fs::remove_all(home_, ec);
  }

  http::Response post(const std::string& path, const ordered_json& message, const std::string& session = "") {
    http::Request r;
    r.method = "POST";
    r.path = path;
    r.headers = {{"Host", "127.0.0.1:8000"},
                 {"Accept", "application/json, text/event-stream"},
                 {"Content-Type", "application/json"}};
    if (!session.empty()) r.headers.push_back({"Mcp-Session-Id", session});
    r.body = message.dump();
    std::size_t limit = 0;
    // An answer from the header stage ends the request there, and the body handler is not called.
    if (auto early = app_->on_headers(r, limit)) return *early;
    return app_->on_request(r);
  }

  std::string initialize(const std::string& path) {
    http::Response r =
        post(path, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", ordered_json::object()}});
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& h : r.headers)
      if (h.name == "Mcp-Session-Id") return h.value;
    // Without a session header the result is empty, which the caller's length check catches.
    return "";
  }

  int ping(const std::string& path, const std::string& session) {
    return post(path, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}}, session).status;
  }

  ServerContext& ctx() { return app_->context(); }

  fs::path home_;
  std::unique_ptr<App> app_;
};

TEST_F(McpMount, BothPathsReachOneManagerAndShutdownEndsItsSessions) {
  if constexpr (!mcp::MCP_AVAILABLE) {
    EXPECT_EQ(post("/mcp", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}}).status, 404);
    EXPECT_EQ(ctx().mcp_session_mgr.load(), nullptr);
    return;
  }
  const std::string session = initialize("/mcp");
  ASSERT_EQ(session.size(), 32u);
  // The session was opened without the trailing slash, so a 200 here needs both paths to share one
  // manager.
  EXPECT_EQ(ping("/mcp/", session), 200);
  EXPECT_EQ(ping("/mcpx", session), 404);  // a neighbour of the prefix is not the endpoint

  _mcp_startup(ctx());
  const std::string other = initialize("/mcp/");
  _mcp_shutdown(ctx());
  EXPECT_EQ(ping("/mcp", session), 404);
  EXPECT_EQ(ping("/mcp", other), 404);
  _mcp_shutdown(ctx());  // leaving twice is harmless
}

TEST_F(McpMount, HostWithoutModelsOrDatabase) {
  ctx().state.detector.store(nullptr);
  ctx().state.ocr.store(nullptr);
  ctx().state.db.store(nullptr);
  ctx().health_monitor.store(nullptr);
  auto host = make_mcp_host(ctx());
  // Read before the call, because a refused image must leave the count as it was.
  const std::int64_t requests = ctx().state.request_count.load();
  EXPECT_THROW(host->process_image("not an image", "mcp-agent", std::nullopt), http::HttpError);
  EXPECT_EQ(ctx().state.request_count.load(), requests);

  const mcp::StatusSnapshot s = host->status();
  EXPECT_FALSE(s.detector_loaded);
  EXPECT_FALSE(s.health.has_value());
  EXPECT_GE(s.uptime_seconds, 0);
  EXPECT_EQ(s.models, ordered_json::object());  // the configuration has no models section
  EXPECT_EQ(host->history(20), std::nullopt);
}

// A tool call waits for a worker like an HTTP recognition, rather than decoding on the
// connection's own thread beside every busy worker.
TEST_F(McpMount, HostRecognisesOnTheWorkerPool) {
  ctx().state.detector.store(nullptr);
  ctx().state.ocr.store(nullptr);
  auto pool = ctx().executor.load();
  ASSERT_NE(pool, nullptr);
  // With exactly one worker, the single blocking task below fills the whole pool.
  ASSERT_EQ(pool->size(), 1);
  std::promise<void> release;
  auto busy = pool->submit([gate = release.get_future()]() mutable { gate.wait(); });
  auto host = make_mcp_host(ctx());
  auto call = std::async(std::launch::async, [&] { host->process_image("not an image", "mcp-agent", std::nullopt); });
  // With the models unloaded the call has nothing slow to do, so still pending after 300 ms means
  // it is queued behind the busy task.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The gate must open before either get(), or the test would wait for ever on the worker it
  // blocks itself.
  release.set_value();
  busy.get();
  EXPECT_THROW(call.get(), http::HttpError);  // on the worker, the unloaded models answer 503
}

}  // namespace
}  // namespace vantoria::server
