/*
 * Loads the recognition models, swaps the enrichment client and tracks the cloud service's daily
 * quota, all through a shared ServerContext. init_models reads the login, builds detector and
 * reader, publishes them, stores the login and then hands over to _init_mmc, which drops the old
 * client and creates a local or a cloud one. Client changes are serialised by mmc_lifecycle, while
 * the quota flag and its day sit under quota_mutex. _query_mmc_usage works from the address and
 * login stored by the earlier steps, so it returns an empty object until they are set. Failures
 * while loading or querying mostly end as log lines and a false or empty result.
 */
#include "server/lifecycle.hpp"

#include <cmath>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "config/env_file.hpp"
#include "config/paths.hpp"
#include "config/server_settings.hpp"
#include "enrichment/cloud_client.hpp"
#include "enrichment/local_engine.hpp"
#include "recognition/detector.hpp"
#include "recognition/inference_threads.hpp"
#include "recognition/reader.hpp"
#include "server/state.hpp"
#include "server/worker_pool.hpp"

namespace vantoria::server {

namespace {

// Null, missing and non-string entries all give nullopt, so the record server_credentials builds
// for an unreadable login reads as no login. The contains() test must come before the lookup,
// because operator[] on a const object needs the key to exist.
std::optional<std::string> login_value(const ordered_json& creds, const char* key) {
  if (!creds.is_object() || !creds.contains(key) || !creds[key].is_string()) return std::nullopt;
  return creds[key].get<std::string>();
}

// The caller must hold mmc_lifecycle. The pointer is swapped out before close(), so anyone loading
// the client from then on finds none instead of one that is closing.
void release_locked(ServerContext& ctx) {
  std::shared_ptr<enrichment::EnrichmentClient> client = ctx.state.mmc.exchange(nullptr);
  // A recognition still holding the client keeps the object; its next call fails with an
  // mmc_error instead of reaching a stopped child.
  if (client && client->has_close()) {
    // An error from close() is dropped so that it can't stop _init_mmc from going on to create the
    // replacement.
    try {
      client->close();
    } catch (...) {
    }
  }
}

void init_local(ServerContext& ctx, const config::MmcSection& mmc) {
  try {
    const enrichment::LocalEngineOptions options = enrichment::local_engine_options(mmc.local);
    ctx.add_log("Loading local MMC model (Qwen3-VL)... this may take a moment");
    ctx.state.mmc.store(std::make_shared<enrichment::vt_anpr_mmc_local>(options));
    ctx.add_log("MMC local (on-device VLM) enrichment enabled", "success");
  } catch (const std::exception& e) {
    ctx.state.mmc.store(nullptr);
    ctx.add_log(std::string("Local MMC init failed: ") + e.what(), "error");
  }
}

void init_cloud(ServerContext& ctx, const config::MmcSection& mmc, const ordered_json& creds) {
  try {
    std::shared_ptr<enrichment::vt_anpr_mmc> client =
        enrichment::create_mmc_trusted(login_value(creds, "username"), login_value(creds, "signature"), mmc.api_secret);
    // The address has to be read before the next line, since the move leaves client empty.
    if (!client->url().empty()) ctx.state.mmc_usage_url.set(enrichment::usage_url_for(client->url()));
    ctx.state.mmc.store(std::move(client));
    ctx.add_log("MMC cloud enrichment enabled", "success");
  } catch (const std::exception& e) {
    ctx.state.mmc.store(nullptr);
    ctx.add_log(std::string("MMC client init failed: ") + e.what(), "warning");
  }
}

// ---- Quota flag ----

std::int64_t local_day(const ServerContext& ctx) {
  // Reads day_clock, which the setter changes under quota_mutex, so callers hold that mutex.
  if (ctx.day_clock) return ctx.day_clock();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 9 March 2025 (125, 2, 9) gives 20250309. The
  // value is only compared for equality.
  return (local.tm_year + 1900) * 10000LL + (local.tm_mon + 1) * 100LL + local.tm_mday;
}

// A failure text for the log: never the address (it carries the signature) nor the signature.
std::string without_secrets(std::string text, const std::string& url, const std::string& signature) {
  // The address goes first: if it contains the signature, masking the signature first would change
  // the text and the full address would no longer be found.
  for (const std::string* secret : {&url, &signature}) {
    // An empty value would match at every position and the loop below would never end.
    if (secret->size() < 4) continue;
    // The search resumes 3 characters on, just past the inserted mask, so replaced text is not
    // scanned again.
    for (auto pos = text.find(*secret); pos != std::string::npos; pos = text.find(*secret, pos + 3))
      text.replace(pos, secret->size(), "***");
  }
  return text;
}

// A counter of the usage answer: absent is 0; anything but an integer fails the query.
std::int64_t usage_counter(const ordered_json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // A service may send a count as 5.0; only a fraction or a non-number is refused.
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // 5.0 becomes 5, while 5.5, NaN and infinity fall through to the throw. The bound stays below
    // 2^53, up to which a double holds every integer exactly, and keeps the cast within int64
    // range.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
  }
  throw ValueError(std::string("usage counter ") + key + " is not an integer");
}

}  // namespace

ordered_json server_credentials(ServerContext& ctx) {
  try {
    ordered_json creds = config::load_credentials();
    ctx.login_warned.store(false);
    return creds;
  } catch (const std::exception& e) {
    // exchange() returns the previous value, so only the first failure in a row logs; a successful
    // read above resets it.
    if (!ctx.login_warned.exchange(true)) {
      ctx.add_log("Cloud login file " + config::get_credentials_file().string() + " could not be read (" + e.what() +
                      ") -- continuing without a cloud login",
                  "warning");
    }
    ordered_json none = ordered_json::object();
    none["username"] = nullptr;
    none["signature"] = nullptr;
    none["valid"] = false;
    return none;
  }
}

bool init_models(ServerContext& ctx, const ordered_json& tree) {
  const ordered_json creds = server_credentials(ctx);
  // Read outside the try block, so a configuration error here reaches the caller as an exception
  // and not as false.
  const config::ModelsSection& models = config::read_models(tree).get();
  const std::string& detector_version = models.detector_version.get();
  const std::string& ocr_version = models.ocr_version.get();
  const std::string backend_shown = models.backend_shown();
  // The names may come from a request (the model change route): shown clipped.
  ctx.add_log("Loading detector " + console::clipped(detector_version) + " (" +
              console::clipped(models.detector_model.get()) + ", backend=" + console::clipped(backend_shown) + ")...");
  ctx.add_log("Loading OCR " + console::clipped(ocr_version) + " (" + console::clipped(models.ocr_model.get()) +
              ", region=" + console::clipped(models.region.get()) + ", backend=" + console::clipped(backend_shown) +
              ")...");
  try {
    // Both versions must match: v17 with v16 is refused too. The throw lands in the catch below,
    // so the caller gets false and the models already in the state stay.
    if (detector_version != "v17" || ocr_version != "v17") {
      throw RuntimeError("Removed in vantoria-anpr 4.0: " + detector_version + "/" + ocr_version +
                         " models. Set detector_version and ocr_version to v17.");
    }
    const std::string& backend = models.backend.get();
    const recognition::Threshold confidence =
        std::visit([](auto v) { return recognition::Threshold(v); }, models.confidence.get());
    // The worker pool runs this many recognitions at once: their inference threads together
    // stay within the CPUs (a pool resized since start-up counts as it is now).
    const auto pool = ctx.executor.load();
    // Without a pool the configured thread count stands in for its size.
    const int workers = pool != nullptr ? pool->size() : ctx.settings.threads;
    const int intra_op = recognition::ort::intra_op_threads_for_workers(workers);
    recognition::DetectorOptions detector_options;
    detector_options.intra_op_threads = intra_op;
    recognition::ReaderOptions reader_options;
    reader_options.intra_op_threads = intra_op;
    // Built into locals and published together, so a failed load never leaves half a pair.
    std::shared_ptr<recognition::vt_anpr_detector_v17_base> detector =
        recognition::vt_anpr_detector_v17(models.detector_model.get(), backend, confidence, 0.5, detector_options);
    std::shared_ptr<recognition::vt_anpr_ocr_v17_base> reader =
        recognition::vt_anpr_ocr_v17(models.ocr_model.get(), models.region.get(), backend, reader_options);
    ctx.state.detector.store(std::move(detector));
    ctx.state.ocr.store(std::move(reader));
    ctx.state.default_region.set(models.region.get());
    ctx.add_log("Models loaded successfully!", "success");
    // A missing login is stored as empty strings, which _query_mmc_usage takes as a reason not to
    // ask the service.
    ctx.state.mmc_user_id.set(login_value(creds, "username").value_or(""));
    ctx.state.mmc_signature.set(login_value(creds, "signature").value_or(""));
    // The result is ignored on purpose of the return value: recognition counts as loaded even when
    // no enrichment client could be made.
    _init_mmc(ctx, tree, creds);
    return true;
  } catch (const std::exception& e) {
    ctx.add_log("Failed to load models: " + console::clipped(e.what()), "error");
    return false;
  }
}

void _release_mmc(ServerContext& ctx) {
  std::lock_guard lock(ctx.mmc_lifecycle);
  release_locked(ctx);
}

bool _init_mmc(ServerContext& ctx, const ordered_json& tree, const ordered_json& creds) {
  // Held across the release and the whole creation, so a concurrent _release_mmc waits until a
  // slow local load has finished. This is also why release_locked is called here and not
  // _release_mmc, which would take the same mutex again.
  std::lock_guard lock(ctx.mmc_lifecycle);
  try {
    // The quota flag outlives a new client: a backend switch or a model reload is no new day.
    release_locked(ctx);
    const config::MmcSection& mmc = config::read_mmc(tree).get();
    // Checked after the release, so switching enrichment off in the configuration also removes a
    // running client.
    if (!mmc.enabled) {
      ctx.add_log("MMC disabled by config");
      return false;
    }
    const std::string& backend = mmc.backend.get();
    // Recorded before the client is built, because mmc_quota_refused decides by this value whether
    // a refusal counts.
    ctx.state.mmc_backend.set(backend);
    if (backend == "local") {
      init_local(ctx, mmc);
    } else {
      // Any backend name other than "local" is handled as cloud.
      init_cloud(ctx, mmc, creds);
    }
  } catch (const std::exception& e) {
    ctx.state.mmc.store(nullptr);
    ctx.add_log(std::string("MMC client init failed: ") + e.what(), "warning");
  }
  // init_local and init_cloud catch their own exceptions and return nothing, so success is read
  // back from the state.
  return ctx.state.mmc.load() != nullptr;
}

ordered_json _query_mmc_usage(ServerContext& ctx) {
  const std::string url = ctx.state.mmc_usage_url.get();
  const std::string user = ctx.state.mmc_user_id.get();
  const std::string signature = ctx.state.mmc_signature.get();
  if (url.empty() || user.empty() || signature.empty()) return ordered_json::object();

  constexpr const char* kGoesOn = " -- MMC inference will still be attempted per-request";
  const enrichment::UsageAnswer usage = enrichment::query_usage(url, user, signature, 3);
  switch (usage.outcome) {
    case enrichment::UsageAnswer::Outcome::Status:
      if (usage.status == 403) {
        ctx.add_log(
            "MMC usage query rejected: the service refused the cloud login (HTTP 403) -- update it with "
            "'vt-anpr config'",
            "error");
      } else if (usage.status == 401) {
        ctx.add_log(
            "MMC usage query failed: authentication with the service failed (HTTP 401) -- update the login "
            "with 'vt-anpr config'",
            "error");
      } else {
        ctx.add_log("MMC usage query failed: HTTP " + std::to_string(usage.status) + kGoesOn, "warning");
      }
      return ordered_json::object();
    case enrichment::UsageAnswer::Outcome::Failure:
      ctx.add_log("MMC usage query failed: " + without_secrets(usage.message, url, signature) + kGoesOn, "warning");
      return ordered_json::object();
    case enrichment::UsageAnswer::Outcome::Ok: break;
  }
  std::int64_t calls = 0, limit = 0, remaining = 0;
  // All three counters are parsed before any is stored, so one malformed value leaves the earlier
  // numbers and the quota flag untouched.
  try {
    calls = usage_counter(usage.answer, "mmc_calls_today");
    limit = usage_counter(usage.answer, "mmc_daily_limit");
    remaining = usage_counter(usage.answer, "mmc_remaining");
  } catch (const std::exception& e) {
    ctx.add_log(std::string("MMC usage query failed: ") + e.what() + kGoesOn, "warning");
    return ordered_json::object();
  }
  ctx.state.mmc_calls_today.store(calls);
  ctx.state.mmc_daily_limit.store(limit);
  // An absent mmc_remaining reads as 0 and keeps the flag: a reply with 60 left clears it, one
  // without the field does not.
  if (remaining > 0) clear_mmc_quota(ctx);
  ordered_json record = ordered_json::object();
  record["mmc_daily_limit"] = limit;
  record["mmc_calls_today"] = calls;
  record["mmc_remaining"] = remaining;
  return record;
}

// Does not take mmc_lifecycle, which _init_mmc holds while a local model loads, so the signal need
// not wait for that load.
void begin_mmc_shutdown() { enrichment::begin_local_engine_shutdown(); }

void mmc_quota_refused(ServerContext& ctx) {
  if (ctx.state.mmc_backend.get() == "local") return;
  std::lock_guard lock(ctx.quota_mutex);
  // The day is stored with the flag under one lock, so mmc_quota_exhausted can tell when the
  // refusal is out of date.
  ctx.quota_day = local_day(ctx);
  ctx.state.mmc_quota_exhausted.store(true);
}

bool mmc_quota_exhausted(ServerContext& ctx) {
  std::lock_guard lock(ctx.quota_mutex);
  // No timer resets the flag; expiry is noticed on the next call. A refusal on day 20250309 holds
  // all that day and is dropped by the first call that sees 20250310.
  if (ctx.state.mmc_quota_exhausted.load() && ctx.quota_day && *ctx.quota_day != local_day(ctx)) {
    ctx.state.mmc_quota_exhausted.store(false);
    ctx.quota_day.reset();
  }
  return ctx.state.mmc_quota_exhausted.load();
}

void clear_mmc_quota(ServerContext& ctx) {
  // Takes quota_mutex itself, so it must be called without that lock held.
  std::lock_guard lock(ctx.quota_mutex);
  ctx.state.mmc_quota_exhausted.store(false);
  ctx.quota_day.reset();
}

std::uint64_t mmc_quota_refusals(const enrichment::EnrichmentClient* client) {
  // For a null pointer or another client type the cast gives null, so the count is 0.
  const auto* cloud = dynamic_cast<const enrichment::vt_anpr_mmc*>(client);
  return cloud != nullptr ? cloud->quota_refusals() : 0;
}

void set_local_day_clock_for_tests(ServerContext& ctx, std::function<std::int64_t()> clock) {
  std::lock_guard lock(ctx.quota_mutex);
  ctx.day_clock = std::move(clock);
}

}  // namespace vantoria::server
