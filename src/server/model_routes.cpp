/*
 * Serves the two requests that replace loaded models or the enrichment client while the server
 * runs. change_models writes the new names into the shared configuration, loads from it and puts
 * the old names back on failure. reload_credentials reads the credentials again and, when both
 * models are already loaded, rebuilds only the MMC client; otherwise it loads everything. Both
 * work on ctx.state, and wherever models are loaded a ModelReloadGuard is held.
 */
#include "server/model_routes.hpp"

#include <exception>
#include <string>

#include "common/console.hpp"
#include "common/json_text.hpp"
#include "config/paths.hpp"
#include "server/health_monitor.hpp"
#include "server/lifecycle.hpp"

namespace vantoria::server {

namespace {

// A client's mistake, not a server failure.
ordered_json object_body(const http::Request& request) {
  ordered_json body;
  try {
    body = json::loads(request.body);
  } catch (const std::exception&) {
    throw http::HttpError(400, "Request body must be a JSON object");
  }
  // Text such as [1] or "x" is valid JSON and gets past the parser, so the type needs a check of
  // its own.
  if (!body.is_object()) throw http::HttpError(400, "Request body must be a JSON object");
  return body;
}

// Strings come out without JSON quotes; other values are shown as their JSON text, so a null reads
// as null.
std::string shown(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

http::Response change_models(ServerContext& ctx, http::Request& request) {
  const ordered_json body = object_body(request);
  // body is const, so indexing it is only allowed for a key that exists. A missing key becomes
  // null, which the truthy checks below treat like an empty value: not given.
  const ordered_json det = body.contains("detector_model") ? body["detector_model"] : ordered_json();
  const ordered_json ocr = body.contains("ocr_model") ? body["ocr_model"] : ordered_json();
  if (!json::truthy(det) && !json::truthy(ocr)) {
    throw http::HttpError(400, "Provide 'detector_model' and/or 'ocr_model'");
  }

  // Held until the function returns or throws, so the revert after a failed load runs under the
  // same guard as the load itself.
  ModelReloadGuard guard(ctx.state);
  // The names change only under the lock, so a reload already running keeps the names it began with.
  ordered_json old_det, old_ocr, now_det, now_ocr;
  ctx.state.config.update([&](ordered_json& tree) {
    ordered_json& models = tree.at("models");
    old_det = models.at("detector_model");
    old_ocr = models.at("ocr_model");
    // Only the names given are replaced. With {"ocr_model": "fp32"} the detector keeps its
    // configured name, and now_det equals old_det.
    if (json::truthy(det)) models["detector_model"] = det;
    if (json::truthy(ocr)) models["ocr_model"] = ocr;
    now_det = models["detector_model"];
    now_ocr = models["ocr_model"];
  });
  ctx.add_log("Reloading models: det=" + console::clipped(shown(now_det)) +
              ", ocr=" + console::clipped(shown(now_ocr)) + "...");

  // The running pair stays in place while the new one loads: init_models publishes a pair only
  // once both are built, so recognitions meanwhile keep working and a failure keeps the old pair.
  // Only when there was no pair to keep is the old one loaded again, and the answer says whether
  // that worked.
  auto revert = [&] {
    ctx.state.config.update([&](ordered_json& tree) {
      ordered_json& models = tree.at("models");
      models["detector_model"] = old_det;
      models["ocr_model"] = old_ocr;
    });
    // Both must be present to count as a kept pair; if either is missing, the old names just
    // restored are used for another load. True therefore means that a usable pair is in place,
    // either kept or loaded again.
    if (ctx.state.detector.load() != nullptr && ctx.state.ocr.load() != nullptr) return true;
    try {
      return init_models(ctx, ctx.state.config.get());
    } catch (const std::exception&) {
      return false;
    }
  };

  bool loaded = false;
  try {
    loaded = init_models(ctx, ctx.state.config.get());
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // The result is not used here: the answer reports the error of the first load, whose text was
    // copied before the second attempt.
    revert();
    throw http::HttpError(500, "Model reload error: " + text);
  }
  if (!loaded) {
    if (revert()) throw http::HttpError(500, "Model reload failed -- reverted to previous models");
    throw http::HttpError(500, "Model reload failed -- the previous models could not be loaded either");
  }

  ordered_json report = ordered_json::object();
  report["success"] = true;
  // These are the names copied inside the configuration update, not read again, so the answer
  // matches what this request set.
  report["detector_model"] = now_det;
  report["ocr_model"] = now_ocr;
  return http::json(report);
}

http::Response reload_credentials(ServerContext& ctx, http::Request&) {
  ctx.add_log("Credential hot-reload requested...");
  const ordered_json creds = server_credentials(ctx);
  // A missing or non-string entry gives an empty string, so the check below treats both like an
  // absent credential.
  auto login = [&](const char* key) {
    return creds.contains(key) && creds[key].is_string() ? creds[key].get<std::string>() : std::string();
  };
  const std::string user = login("username");
  const std::string signature = login("signature");
  if (user.empty() || signature.empty()) {
    ctx.add_log("Hot-reload failed: no valid credentials in " + config::get_anpr_home().string() + "/", "error");
    throw http::HttpError(400, "No valid credentials found. Run 'vt-anpr config' first.");
  }

  ordered_json report = ordered_json::object();
  report["success"] = true;
  report["user_id"] = user;
  // Another account has its own quota.
  const bool changed = user != ctx.state.mmc_user_id.get() || signature != ctx.state.mmc_signature.get();
  if (changed) clear_mmc_quota(ctx);

  // The fast path needs both models; with only one loaded, the full reload below runs.
  if (ctx.state.detector.load() != nullptr && ctx.state.ocr.load() != nullptr) {
    ctx.add_log("Models already loaded -- keeping them, skipping the model reload (fast path)");
    bool available = false;
    try {
      ctx.state.mmc_user_id.set(user);
      ctx.state.mmc_signature.set(signature);
      ordered_json config = ctx.state.config.get();
      if (!json::truthy(config)) config = ordered_json::object();
      available = _init_mmc(ctx, config, creds);
      ctx.add_log("MMC client reinitialized (fast-path)", "success");
    } catch (const std::exception& e) {
      // A failed rebuild releases the client but does not fail the request: the answer still has
      // success true, with mmc_available false.
      _release_mmc(ctx);
      ctx.add_log(std::string("MMC reinit failed on fast-path: ") + e.what(), "warning");
    }
    report["mmc_available"] = available;
    report["models_reloaded"] = false;
    report["message"] = changed ? "New credentials loaded -- MMC client rebuilt with them, models kept."
                                : "Credentials unchanged -- MMC client refreshed, models kept.";
    return http::json(report);
  }

  try {
    bool loaded = false;
    {
      // The inner block ends the guard before the outcome is checked and logged.
      ModelReloadGuard guard(ctx.state);
      // At least one model was missing to get here, so there is no complete pair to preserve,
      // unlike in change_models. What is left is dropped before loading.
      ctx.state.detector.store(nullptr);
      ctx.state.ocr.store(nullptr);
      _release_mmc(ctx);
      loaded = init_models(ctx, ctx.state.config.get());
    }
    if (!loaded) throw http::HttpError(500, "Model reload with new credentials failed");
    ctx.add_log("Credentials hot-reloaded -- models and MMC reinitialized", "success");
  } catch (const http::HttpError&) {
    // Passes on the 500 thrown just above with its own text; the handler below would log it and
    // wrap it in "Reload failed: ".
    throw;
  } catch (const std::exception& e) {
    ctx.add_log(std::string("Credential hot-reload failed: ") + e.what(), "error");
    throw http::HttpError(500, std::string("Reload failed: ") + e.what());
  }
  // Read from the state after loading, since the models can be in place without an MMC client.
  report["mmc_available"] = ctx.state.mmc.load() != nullptr;
  report["models_reloaded"] = true;
  report["message"] = "Credentials reloaded. Models and MMC reinitialized without restart.";
  return http::json(report);
}

}  // namespace

std::vector<Route> model_routes(ServerContext& ctx) {
  static const std::string kChange = curl_example(
      "Change the detector/OCR model at runtime. Reloading may take a few seconds.",
      "curl -X PUT http://localhost:8000/api/models -H \"Content-Type: application/json\" -d '{\"detector_model\": "
      "\"640p_fp32\", \"ocr_model\": \"fp32\"}'");
  static const std::string kReload =
      curl_example("Re-read credentials from the credentials file and reload what changed.",
                   "curl -X POST http://localhost:8000/api/credentials/reload");
  return {
      {"PUT", "/api/models", "change_models", with(ctx, change_models), {"Info"}, kChange, false, {request_param()}},
      {"POST",
       "/api/credentials/reload",
       "reload_credentials",
       with(ctx, reload_credentials),
       {"Admin"},
       kReload,
       false,
       {}},
  };
}

}  // namespace vantoria::server
