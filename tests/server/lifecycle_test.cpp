// The health monitor's counting and reload protocol, and the enrichment quota flag.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cstdlib>

#include "enrichment/client.hpp"
#include "server/health_monitor.hpp"
#include "server/lifecycle.hpp"
#include "server/state.hpp"
#include "support/https_server.hpp"

namespace vantoria::server {
namespace {

using namespace std::chrono_literals;

// The index from is a queue length noted before the action under test. This works as long as the
// queue drops no older records in between; a value at or past the end gives an empty list.
std::vector<std::string> messages_since(const ServerState& state, std::size_t from) {
  std::vector<std::string> out;
  const auto records = state.log_queue.snapshot();
  for (std::size_t i = from; i < records.size(); ++i) out.push_back((*records[i])["message"].get<std::string>());
  return out;
}

// Polls for about 4 seconds at most, 400 rounds of 10 ms, and takes a new snapshot each round
// because the monitor logs from its own thread. The text must match in full, not as a prefix.
bool wait_for_message(const ServerState& state, std::size_t from, const std::string& message) {
  for (int i = 0; i < 400; ++i) {
    for (const auto& m : messages_since(state, from))
      if (m == message) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Models that never load: the generation check refuses them before any file is read.
ordered_json unloadable_models() {
  // Only detector_version is an old one; ocr_version is already v17. Enrichment is disabled so
  // that a reload attempt does not bring up a client as well.
  return ordered_json::parse(R"({"models": {"detector_version": "v16", "ocr_version": "v17",
      "detector_model": "640p_fp32", "ocr_model": "fp32", "region": "univ", "backend": "cpu",
      "confidence": 0.25}, "mmc": {"enabled": false}})");
}

class HealthMonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<ServerContext> ctx = std::make_shared<ServerContext>();
  // A reference into ctx, so it has to be declared after it: members are initialised in order of
  // declaration.
  ServerState& state = ctx->state;
  void SetUp() override {
    state.detector.store(nullptr);
    state.ocr.store(nullptr);
    state.model_reload_in_progress = false;
    state.config.set(unloadable_models());
    // Taken last, so whatever the set-up itself may log is not counted as a message of the test.
    from_ = state.log_queue.size();
  }
  std::size_t from_ = 0;
};

TEST_F(HealthMonitorTest, CountsFailuresReloadsAtTheLimitAndKeepsCountingPastIt) {
  auto monitor = std::make_shared<HealthMonitor>(ctx, 0.02, 2);
  monitor->start();
  // The third failure can only be logged after the reload attempted at the second has ended.
  // Seeing 3/2 therefore shows that a failed reload neither resets the count nor stops the checks.
  ASSERT_TRUE(wait_for_message(state, from_, "Health check failed (3/2): model=MISSING"));
  monitor->stop();

  std::vector<std::string> seen;
  // Progress lines that start with "Loading " are left out, since they belong to the model loader
  // and not to the protocol compared here. Calling rfind with position 0 is a starts-with test.
  for (const auto& m : messages_since(state, from_))
    if (m.rfind("Loading ", 0) != 0) seen.push_back(m);
  const std::vector<std::string> expected = {
      "Health monitor started (interval=0.02s, max_failures=2)",
      "Health check failed (1/2): model=MISSING",
      "Health check failed (2/2): model=MISSING",
      "Max failures reached -- attempting model reload...",
      ("Failed to load models: Removed in vantoria-anpr 4.0: v16/v17 models. Set detector_version and "
       "ocr_version to v17."),
      "Model reload failed -- will retry next interval",
      "Health check failed (3/2): model=MISSING",
  };
  // This must be an ASSERT: with fewer messages, the iterator built below would run past the end
  // of seen.
  ASSERT_GE(seen.size(), expected.size());
  // Only the beginning is compared, because further checks may run between the awaited message and
  // the stop. The counter is tested with at least 3 for the same reason.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_GE(monitor->consecutive_failures(), 3);
  // A flag left set after a failed reload would make the monitor skip its later checks, as the
  // next test shows.
  EXPECT_FALSE(state.model_reload_in_progress.load());
}

TEST_F(HealthMonitorTest, SkipsChecksWhileAnotherReloadRuns) {
  state.model_reload_in_progress = true;
  // With a limit of 1, the first counted failure would already start a reload. The 150 ms sleep
  // leaves room for about fifteen intervals of 10 ms, so a check that ignored the flag would show
  // up in the counter or the log.
  auto monitor = std::make_shared<HealthMonitor>(ctx, 0.01, 1);
  monitor->start();
  std::this_thread::sleep_for(150ms);
  monitor->stop();
  state.model_reload_in_progress = false;
  EXPECT_EQ(monitor->consecutive_failures(), 0);
  for (const auto& m : messages_since(state, from_)) EXPECT_EQ(m.find("Health check failed"), std::string::npos) << m;
}

TEST_F(HealthMonitorTest, StopEndsTheWaitAtOnceAndCheckHoldsEightKeysInOrder) {
  // An interval of one hour means that a stop which waited for the interval to end would miss the
  // 30 second bound by far. The bound itself is wide so that a slow machine does not fail the
  // test.
  auto monitor = std::make_shared<HealthMonitor>(ctx, 3600, 3);
  monitor->start();
  const auto t0 = std::chrono::steady_clock::now();
  monitor->stop();
  // Far below the one-hour wait: the condition variable, not a sleep, ends it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

  // The monitor is already stopped: check() works when called directly, without the thread.
  const ordered_json record = monitor->check();
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  // The order of the keys is part of the contract, which is why the record is an ordered_json and
  // the keys are compared as a list.
  EXPECT_EQ(keys, (std::vector<std::string>{"model_loaded", "consecutive_failures", "uptime", "requests_served",
                                            "errors", "pid", "memory_mb", "healthy"}));
  // The fixture stores no detector and no OCR model, so the process runs but does not count as
  // healthy.
  EXPECT_FALSE(record["healthy"].get<bool>());
  EXPECT_EQ(record["pid"].get<std::int64_t>(), static_cast<std::int64_t>(getpid()));
  EXPECT_GT(record["memory_mb"].get<double>(), 0.0);
}

TEST_F(HealthMonitorTest, AnIntervalBelowOneSecondBecomesOneWithAWarning) {
  config::HealthSection health;
  health.interval = 0.2;
  // The lower bound belongs to make_health_monitor and not to the constructor, which is why the
  // tests above can build monitors with intervals of 0.01 and 0.02 seconds.
  auto role = make_health_monitor(ctx, health);
  auto* monitor = dynamic_cast<HealthMonitor*>(role.get());
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->interval(), 1.0);
  EXPECT_EQ(messages_since(state, from_), (std::vector<std::string>{"health.interval 0.2s is below 1s -- using 1s"}));
}

TEST_F(HealthMonitorTest, TheStartLineShowsTheIntervalAsConfigured) {
  struct Case {
    const char* config;
    const char* shown;
  };
  // The line repeats the number as it was written: 30.0 keeps its decimal while 30 has none. A
  // number given as text is accepted and shown without quotes, and a missing section falls back to
  // 30.
  const Case cases[] = {
      {R"({"health": {"interval": 30.0}})", "interval=30.0s"},
      {R"({"health": {"interval": 30}})", "interval=30s"},
      {R"({"health": {"interval": 2.5}})", "interval=2.5s"},
      {R"({"health": {"interval": "2.5"}})", "interval=2.5s"},
      {R"({})", "interval=30s"},
  };
  for (const auto& [config, shown] : cases) {
    SCOPED_TRACE(config);
    const std::size_t from = state.log_queue.size();
    // The section goes through from_tree here, because a plain double could not tell 30.0 from 30;
    // the written form has to survive the parsing.
    auto role = make_health_monitor(ctx, config::ServerConfig::from_tree(ordered_json::parse(config)).health);
    role->start();
    // Stopping right after the start must not swallow the start line, which has to be the first
    // message.
    role->stop();
    const auto seen = messages_since(state, from);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), std::string("Health monitor started (") + shown + ", max_failures=3)");
  }
}

// ---- Quota flag ----

class QuotaFlagTest : public ::testing::Test {
 protected:
  std::shared_ptr<ServerContext> ctx = std::make_shared<ServerContext>();
  ServerState& state = ctx->state;
  void SetUp() override {
    day_ = 20261216;
    // The clock reads day_ anew on each call, so a test can move to another day by assigning the
    // member.
    set_local_day_clock_for_tests(*ctx, [this] { return day_; });
    clear_mmc_quota(*ctx);
  }
  void TearDown() override {
    // The installed clock holds a pointer to this fixture, so it is removed before the fixture is
    // destroyed.
    set_local_day_clock_for_tests(*ctx, nullptr);
    clear_mmc_quota(*ctx);
    state.mmc_backend.set("cloud");
  }
  std::int64_t day_ = 0;
};

TEST_F(QuotaFlagTest, SetOnlyUnderTheCloudBackendAndClearedAtLocalMidnight) {
  struct Case {
    const char* backend;
    bool set;
  };
  // The backend named other sets the flag just as cloud does; of the three values tried, only
  // local is exempt.
  for (const Case c : {Case{"cloud", true}, Case{"local", false}, Case{"other", true}}) {
    SCOPED_TRACE(c.backend);
    // Without this the flag set by the cloud case would still be up when the local case expects it
    // to be down.
    clear_mmc_quota(*ctx);
    state.mmc_backend.set(c.backend);
    mmc_quota_refused(*ctx);
    EXPECT_EQ(mmc_quota_exhausted(*ctx), c.set);
    EXPECT_EQ(state.mmc_quota_exhausted.load(), c.set);
  }

  state.mmc_backend.set("cloud");
  clear_mmc_quota(*ctx);
  mmc_quota_refused(*ctx);
  EXPECT_TRUE(mmc_quota_exhausted(*ctx));  // the same day: still set
  // One day later the same query answers no. The stored flag is read only after that query, since
  // asking is the step at which the new day is noticed and the flag dropped.
  day_ = 20261217;
  EXPECT_FALSE(mmc_quota_exhausted(*ctx));
  EXPECT_FALSE(state.mmc_quota_exhausted.load());
}

TEST_F(QuotaFlagTest, ANewClientKeepsItAndOnlyTheCloudClientCountsRefusals) {
  state.mmc_backend.set("cloud");
  mmc_quota_refused(*ctx);
  ASSERT_TRUE(mmc_quota_exhausted(*ctx));
  // A backend switch or model reload builds a new client; the day's quota is still spent.
  _init_mmc(*ctx, ordered_json::parse(R"({"mmc": {"enabled": false}})"), ordered_json::object());
  EXPECT_TRUE(mmc_quota_exhausted(*ctx));

  // A local-engine failure whose text speaks of a limit is no quota refusal.
  struct Chatty : enrichment::EnrichmentClient {
    enrichment::EnrichmentReply enrich(const cv::Mat&, const std::vector<enrichment::PlateQuery>&) override {
      throw std::runtime_error("context limit");
    }
  } chatty;
  // A client of another kind and a null pointer both count as zero refusals, so a caller need not
  // check for either first.
  EXPECT_EQ(mmc_quota_refusals(&chatty), 0u);
  EXPECT_EQ(mmc_quota_refusals(nullptr), 0u);
}

// ---- Enrichment client ----

TEST(InitMmc, BackendWordsFailuresAndTheUsageAddressNeverRaise) {
  auto ctx = std::make_shared<ServerContext>();
  ServerState& state = ctx->state;
  // The usage address is derived from this one by exchanging the last path segment, anpr for
  // usage, so the variable must be set before the first _init_mmc. It points at the local machine,
  // which keeps the test off the real service.
  setenv("VANTORIA_ANPR_MMC_URL", "https://127.0.0.1:9/api/v1/mmc/anpr", 1);
  const ordered_json login = ordered_json::parse(R"({"username": "u", "signature": "s"})");
  const ordered_json none = ordered_json::parse(R"({"username": null, "signature": null})");
  struct Case {
    const char* mmc;  // the section's JSON
    ordered_json creds;
    std::string backend;  // state.mmc_backend afterwards
    std::string log;      // the last line, a prefix when it ends in "*"
    bool available;
  };
  // The rows share one state and must run in this order. The backend word is lower-cased, and an
  // empty one means cloud. "Other" is taken down the cloud path, where the null login fails, yet
  // the word is stored. The last three rows leave mmc_backend alone, so they still see other from
  // the third.
  const Case cases[] = {
      {R"({"backend": "LOCAL", "local": {"model_path": "/nonexistent/m.gguf", "mmproj_path": "/nonexistent/p.gguf",
           "allow_download": false}})",
       login, "local", "Local MMC init failed: *", false},
      {R"({"backend": ""})", login, "cloud", "MMC cloud enrichment enabled", true},
      {R"({"backend": "Other"})", none, "other", "MMC client init failed: Invalid credentials", false},
      {R"({"enabled": false, "backend": "local"})", login, "other", "MMC disabled by config", false},
      {R"({"backend": 5})", login, "other", "MMC client init failed: mmc.backend must be a text", false},
      {R"("not a map")", login, "other", "MMC client init failed: the mmc section must be a map", false},
  };
  // Cleared so that the first case can show that the local backend sets no usage address.
  state.mmc_usage_url.set("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mmc);
    ordered_json config = ordered_json::object();
    config["mmc"] = ordered_json::parse(c.mmc);
    const std::size_t from = state.log_queue.size();
    EXPECT_EQ(_init_mmc(*ctx, config, c.creds), c.available);
    // The return value and the stored client must agree. The third case follows a successful one,
    // so a null pointer there shows that a failed set-up also removes the client made before it.
    EXPECT_EQ(state.mmc.load() != nullptr, c.available);
    EXPECT_EQ(state.mmc_backend.get(), c.backend);
    // Only the last line is compared, which leaves the set-up free to log others before it.
    const auto lines = messages_since(state, from);
    ASSERT_FALSE(lines.empty());
    // The star marks an open end: it is cut off, and the rest must be the start of the line,
    // because the reason that follows is not fixed by this test.
    if (c.log.back() == '*') {
      EXPECT_EQ(lines.back().rfind(c.log.substr(0, c.log.size() - 1), 0), 0u) << lines.back();
    } else {
      EXPECT_EQ(lines.back(), c.log);
    }
    // Set by the one cloud client made (the second case), and kept through every later failure.
    EXPECT_EQ(state.mmc_usage_url.get(), &c == &cases[0] ? "" : "https://127.0.0.1:9/api/v1/mmc/usage");
  }
  // The last case left no client behind, so this also shows that a release with nothing to release
  // is harmless.
  _release_mmc(*ctx);
  EXPECT_EQ(state.mmc.load(), nullptr);
  // The environment belongs to the whole process, so the variable would otherwise reach tests that
  // run later.
  unsetenv("VANTORIA_ANPR_MMC_URL");
  state.mmc_backend.set("cloud");
}

// ---- Usage query ----

namespace usage {

using test_support::HttpsServer;
using test_support::ScriptedResponse;

// The slash and the space need encoding in a query, while the leading S1gnature reads the same
// encoded or not, so one search finds a leak in either form.
constexpr const char* kSignature = "S1gnature/with space";

TEST(UsageQuery, AnswersStatusesAndFailuresWithoutLeakingTheLoginOrAddress) {
  auto ctx = std::make_shared<ServerContext>();
  ServerState& state = ctx->state;
  HttpsServer service;
  // Lets the query accept the certificate of the test server; without it the TLS connection would
  // fail before any status could be read.
  setenv("VANTORIA_ANPR_CA_BUNDLE", service.ca_bundle_path().c_str(), 1);
  const std::string path = "/v1/mmc/usage";
  state.mmc_usage_url.set(service.base_url() + path);
  state.mmc_user_id.set("fleet user");
  state.mmc_signature.set(kSignature);

  struct Case {
    ScriptedResponse answer;
    std::string record;  // compact JSON
    std::string log;     // the one line logged, empty for none
    std::string level;
  };
  // Added to the failures logged as warnings. The 401 and 403 answers are errors without it, and
  // point to the login instead.
  const std::string goes_on = " -- MMC inference will still be attempted per-request";
  // The record has its own key order, limit first, whatever the reply uses. A missing counter
  // becomes 0 and is not worked out from the others: a limit of 50 alone gives 0 remaining, not
  // 50. 5.0 counts as the integer 5, while 5.5 and the text "7" make the whole query fail. The
  // last row stalls for 4 seconds to outlast the time-out.
  const Case cases[] = {
      {{.body = R"({"mmc_calls_today": 7, "mmc_daily_limit": 100, "mmc_remaining": 93})"},
       R"({"mmc_daily_limit":100,"mmc_calls_today":7,"mmc_remaining":93})",
       "",
       ""},
      {{.body = R"({"mmc_daily_limit": 50})"},
       R"({"mmc_daily_limit":50,"mmc_calls_today":0,"mmc_remaining":0})",
       "",
       ""},
      {{.status = 401, .body = "{}"},
       "{}",
       "MMC usage query failed: authentication with the service failed (HTTP 401) -- update the login with "
       "'vt-anpr config'",
       "error"},
      {{.status = 403, .body = "{}"},
       "{}",
       "MMC usage query rejected: the service refused the cloud login (HTTP 403) -- update it with 'vt-anpr config'",
       "error"},
      {{.status = 500, .body = "oops"}, "{}", "MMC usage query failed: HTTP 500" + goes_on, "warning"},
      {{.body = R"({"mmc_calls_today": 5.0, "mmc_daily_limit": 100, "mmc_remaining": 95.0})"},
       R"({"mmc_daily_limit":100,"mmc_calls_today":5,"mmc_remaining":95})",
       "",
       ""},
      {{.body = R"({"mmc_calls_today": 5.5, "mmc_daily_limit": 100})"},
       "{}",
       "MMC usage query failed: usage counter mmc_calls_today is not an integer" + goes_on,
       "warning"},
      {{.body = R"({"mmc_calls_today": "7", "mmc_daily_limit": 100})"},
       "{}",
       "MMC usage query failed: usage counter mmc_calls_today is not an integer" + goes_on,
       "warning"},
      {{.body = "not json"}, "{}", "*", "warning"},
      {{.body = "{}", .stall = std::chrono::milliseconds(4000)}, "{}", "*", "warning"},
  };
  // The process's first TLS set-up can outlast the query's time-out in an instrumented build.
  service.route(path, cases[0].answer);
  (void)_query_mmc_usage(*ctx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body + " " + std::to_string(c.answer.status));
    // The seeds 1 and 2 occur in none of the replies, so a failed query that wrote to the counters
    // would be noticed below.
    state.mmc_calls_today = 1;
    state.mmc_daily_limit = 2;
    service.route(path, c.answer);
    const std::size_t from = state.log_queue.size();
    EXPECT_EQ(_query_mmc_usage(*ctx).dump(), c.record);
    const auto records = state.log_queue.snapshot();
    // A successful query logs nothing, and the checks after this block apply to failures only.
    if (c.log.empty()) {
      EXPECT_EQ(records.size(), from);
      continue;
    }
    // Exactly one new record is required before records[from] is read, as the index would
    // otherwise be out of range.
    ASSERT_EQ(records.size(), from + 1);
    const std::string message = (*records[from])["message"].get<std::string>();
    EXPECT_EQ((*records[from])["level"], c.level);
    // The reason in the middle varies with the parser or the connection, so only the beginning and
    // the closing advice are fixed.
    if (c.log == "*") {
      EXPECT_EQ(message.rfind("MMC usage query failed: ", 0), 0u) << message;
      EXPECT_TRUE(message.ends_with(goes_on)) << message;
    } else {
      EXPECT_EQ(message, c.log);
    }
    // Checked for the open-ended messages too, where the reason comes from lower layers and could
    // carry the request address with the login in its query.
    EXPECT_EQ(message.find("S1gnature"), std::string::npos) << message;
    EXPECT_EQ(message.find(path), std::string::npos) << message;
    EXPECT_EQ(state.mmc_calls_today.load(), 1);  // a failed query keeps the counters
    EXPECT_EQ(state.mmc_daily_limit.load(), 2);
  }
  // The login travelled as the two form-encoded query pairs, in order.
  EXPECT_EQ(service.targets().front(), path + "?user_id=fleet+user&signature=S1gnature%2Fwith+space");
}

TEST(UsageQuery, NothingIsAskedWithoutALoginAndCallsLeftClearTheQuotaFlag) {
  auto ctx = std::make_shared<ServerContext>();
  ServerState& state = ctx->state;
  HttpsServer service;
  setenv("VANTORIA_ANPR_CA_BUNDLE", service.ca_bundle_path().c_str(), 1);
  service.route("/v1/mmc/usage", {.body = R"({"mmc_calls_today": 100, "mmc_daily_limit": 100, "mmc_remaining": 0})"});
  state.mmc_usage_url.set(service.base_url() + "/v1/mmc/usage");
  // Half a login counts as none: the signature and the address are both set, so the empty user id
  // is what holds the request back. The hit count of 0 shows that nothing was sent, not merely
  // that the answer was dropped.
  state.mmc_user_id.set("");
  state.mmc_signature.set("sig");
  EXPECT_EQ(_query_mmc_usage(*ctx).dump(), "{}");
  EXPECT_EQ(service.hits("/v1/mmc/usage"), 0);

  state.mmc_user_id.set("user");
  // The flag is not set under the local backend, so cloud is chosen before the refusal is
  // reported.
  state.mmc_backend.set("cloud");
  mmc_quota_refused(*ctx);
  // With 100 of 100 calls used and 0 remaining, the reply confirms the refusal and the flag stays
  // up.
  _query_mmc_usage(*ctx);
  EXPECT_TRUE(mmc_quota_exhausted(*ctx));  // no calls left: still refused
  // Replaces the earlier answer on the same path. With 97 calls remaining the flag is dropped by
  // the query itself, without waiting for the next day.
  service.route("/v1/mmc/usage", {.body = R"({"mmc_calls_today": 3, "mmc_daily_limit": 100, "mmc_remaining": 97})"});
  _query_mmc_usage(*ctx);
  EXPECT_FALSE(mmc_quota_exhausted(*ctx));
}

}  // namespace usage

}  // namespace
}  // namespace vantoria::server
