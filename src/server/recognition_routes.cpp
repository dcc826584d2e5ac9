/*
 * Turns HTTP requests into recognition calls and region settings. The single-image handlers differ
 * in how they collect an Input; the shared recognise() runs that step, queues the job on the
 * worker pool, waits for it and shapes the answer or the error. A batch queues its images before
 * it waits for the first and reports failures per image. The region handlers read or switch the
 * one shared reader, with the server's default region beside it. The two functions at the end bind
 * handlers to paths, where a local path and its MMC counterpart share the same code.
 */
#include "server/recognition_routes.hpp"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/url_fetch.hpp"
#include "recognition/reader.hpp"
#include "recognition/region_model.hpp"
#include "server/process_image.hpp"
#include "server/recognition_response.hpp"
#include "server/state.hpp"

namespace vantoria::server {

namespace {

// Bounds what one request can queue on the shared pool.
constexpr std::size_t kMaxBatchImages = 64;

const std::vector<std::string> kInternalGroups = {"univ",    "euplus", "eu",    "exussr", "asia", "africa",
                                                  "oceania", "na",     "korea", "china",  "japan"};

// What sets one path apart on the common road: the enrichment flag handed to the pipeline and the
// start of its error log line.
struct Member {
  int use_mmc;
  const char* log_prefix;
};

constexpr Member kFile{0, "ANPR error: "};
constexpr Member kBase64{0, "ANPR base64 error: "};
constexpr Member kBinary{0, "ANPR binary error: "};
constexpr Member kUrl{0, "ANPR URL error: "};
constexpr Member kMmcFile{1, "ANPR+MMC error: "};
constexpr Member kMmcBase64{1, "ANPR+MMC base64 error: "};
constexpr Member kMmcBinary{1, "ANPR+MMC binary error: "};
constexpr Member kMmcUrl{1, "ANPR+MMC URL error: "};

// str(e) as the client sees it.
std::string message_of(const std::exception& e) {
  // An Error has its own python_str(), which is preferred to what(); other exceptions have what()
  // alone.
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->python_str();
  return e.what();
}

// Null means that no region was given. A value that is not text is passed on in its JSON form, so
// the number 5 becomes "5".
std::optional<std::string> optional_text(const ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string text_form(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The peer address; the connection always has one, a header never counts.
std::string client_address(const http::Request& request) {
  // Thrown within the input step of recognise(), this becomes a counted answer with success false.
  if (request.peer.empty()) throw RuntimeError("The request has no client address");
  return request.peer;
}

// The common road: HTTP refusals pass through; any other failure is counted, logged with the
// member's prefix and answered 200 with success false.
template <class ReadInput>
http::Response recognise(ServerContext& ctx, const Member& member, ReadInput&& input) {
  try {
    // input() runs inside the try, so a failure to read the request is answered like a failed
    // recognition. The three names bind to the members of Input by position, so their order there
    // must not change.
    auto [image, client_ip, region] = input();
    // Blocks until a worker has finished the job; get() rethrows here what the job threw.
    const ordered_json result =
        submit_process_image(ctx, std::move(image), std::move(client_ip), std::move(region), member.use_mmc).get();
    return http::json(without_nulls(_build_response(result)));
  } catch (const http::HttpError&) {
    // Keeps its own status, such as the 400 for a missing url or the 503 while the models are not
    // loaded, and adds nothing to error_count.
    throw;
  } catch (const std::exception& e) {
    const std::string message = message_of(e);
    ctx.state.error_count.fetch_add(1);
    // The log gets a clipped message, the client the full one.
    ctx.add_log(member.log_prefix + console::clipped(message), "error");
    return http::json(without_nulls(_error_response(message)));
  }
}

struct Input {
  std::string image;
  std::string client_ip;
  std::optional<std::string> region;
};

http::Response from_upload(ServerContext& ctx, const Member& member, http::Request& request) {
  return recognise(ctx, member, [&] {
    Input in{{}, client_address(request), optional_text(request.params.value("region", ordered_json(nullptr)))};
    const auto files = request.files("image");
    // A ValueError and not an HttpError, so a form without an image is answered 200 with success
    // false. When several files carry the name, the first is used.
    if (files.empty()) throw ValueError("No image uploaded");
    in.image = files.front()->data;
    return in;
  });
}

http::Response from_base64(ServerContext& ctx, const Member& member, http::Request& request) {
  // Relies on the route declaring data as a required object (base64_body below). The iterators
  // into it stay valid for the lambda, because recognise() calls it before this function returns.
  const ordered_json& data = request.params["data"];
  const auto image = data.find("image");
  const auto region = data.find("region");
  // Both fields are checked before the answer, so one 422 can list two problems. It is returned
  // outside recognise() and so is neither logged nor counted here. {"image": 5} gives one entry of
  // type string_type, {} one of type missing.
  ordered_json problems = ordered_json::array();
  if (image == data.end() || !image->is_string()) {
    problems.push_back({{"type", image == data.end() ? "missing" : "string_type"},
                        {"loc", {"body", "image"}},
                        {"msg", image == data.end() ? "Field required" : "Input should be a valid string"}});
  }
  // A region that is absent or null is accepted and means that none was asked for.
  if (region != data.end() && !region->is_null() && !region->is_string()) {
    problems.push_back(
        {{"type", "string_type"}, {"loc", {"body", "region"}}, {"msg", "Input should be a valid string"}});
  }
  if (!problems.empty()) return http::json(422, ordered_json{{"detail", problems}});
  return recognise(ctx, member, [&] {
    Input in{{}, client_address(request), region == data.end() ? std::nullopt : optional_text(*region)};
    // Decoded within the input step, so an exception from it is counted and answered like any
    // other failure.
    in.image = base64::b64decode(image->get<std::string>());
    return in;
  });
}

http::Response from_binary(ServerContext& ctx, const Member& member, http::Request& request) {
  return recognise(ctx, member, [&] {
    // The body is copied because the job takes over its image, while the request stays with the
    // caller.
    return Input{request.body, client_address(request),
                 optional_text(request.params.value("region", ordered_json(nullptr)))};
  });
}

http::Response from_url(ServerContext& ctx, const Member& member, http::Request& request) {
  return recognise(ctx, member, [&] {
    // Text that does not parse, or parses to something other than an object, is answered 200 with
    // success false; a missing or null url is answered 400.
    const ordered_json body = json::loads(request.body);
    if (!body.is_object()) throw TypeError("Request body must be a JSON object");
    const ordered_json url = body.value("url", ordered_json(nullptr));
    if (!json::truthy(url)) throw http::HttpError(400, "Missing 'url' field");
    if (!url.is_string()) throw TypeError("'url' must be a text");
    // Refuses an internal address before anything is fetched. fetch_url() can raise the same error
    // itself, and the catch below gives it the same 400.
    _reject_internal_url(url.get<std::string>());
    Input in{{}, {}, optional_text(body.value("region", ordered_json(nullptr)))};
    try {
      in.image = url_fetch::fetch_url(url.get<std::string>());
    } catch (const url_fetch::InternalUrlError& e) {
      throw http::HttpError(400, e.what());
    }
    in.client_ip = client_address(request);
    return in;
  });
}

http::Response batch(ServerContext& ctx, int use_mmc, http::Request& request) {
  const auto files = request.files("images");
  // 64 images pass; 65 are refused as a whole, before any of them is queued.
  if (files.size() > kMaxBatchImages) {
    return http::error(413, "Too many images in one batch (at most " + std::to_string(kMaxBatchImages) + ")");
  }
  // A missing peer does not fail a batch, unlike the single-image handlers, which go through
  // client_address().
  const std::string client_ip = request.peer.empty() ? std::string("unknown") : request.peer;
  const auto region = optional_text(request.params.value("region", ordered_json(nullptr)));

  // Every image is queued at once, so the pool works on them side by side.
  std::vector<std::optional<std::future<ordered_json>>> pending;
  std::vector<std::string> submit_errors(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    try {
      pending.emplace_back(submit_process_image(ctx, files[i]->data, client_ip, region, use_mmc));
    } catch (const std::exception& e) {
      // The empty slot keeps pending in step with files; without it, the futures after a failed
      // submit would be matched to the wrong images.
      pending.emplace_back(std::nullopt);
      submit_errors[i] = message_of(e);
    }
  }
  ordered_json items = ordered_json::array();
  std::int64_t total_plates = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ordered_json item = ordered_json::object();
    item["index"] = i;
    const auto& name = files[i]->filename;
    // A file without a name is called by its position, image_0 for the first.
    item["filename"] = name && !name->empty() ? *name : "image_" + std::to_string(i);
    try {
      // Thrown here so that a failed submit and a failed recognition share the handler below.
      if (!pending[i]) throw RuntimeError(submit_errors[i]);
      // Waits in upload order, so the items keep that order whichever image finishes first. The
      // response is built whole before its members are copied, so a failed image has just index,
      // filename, success and error.
      const ordered_json response = _build_response(pending[i]->get());
      total_plates += static_cast<std::int64_t>(response["results"].size());
      for (const auto& [k, v] : response.items()) item[k] = v;
    } catch (const std::exception& e) {
      // A failed image is counted and marked in its own item, adds nothing to total_plates, and
      // the loop goes on to the next.
      ctx.state.error_count.fetch_add(1);
      item["success"] = false;
      item["error"] = message_of(e);
    }
    items.push_back(std::move(item));
  }
  ordered_json reply = ordered_json::object();
  reply["total_images"] = files.size();
  reply["total_plates"] = total_plates;
  reply["results"] = std::move(items);
  return http::json(reply);
}

}  // namespace

// Gives the refusal of the fetch layer an HTTP status; other exceptions pass unchanged.
void _reject_internal_url(const std::string& url) {
  try {
    url_fetch::reject_internal_url(url);
  } catch (const url_fetch::InternalUrlError& e) {
    throw http::HttpError(400, e.what());
  }
}

namespace {

http::Response regions(ServerContext& ctx, http::Request&) {
  ordered_json reply = ordered_json::object();
  reply["internal_groups"] = kInternalGroups;
  ordered_json model_regions = ordered_json::array();
  // Without a loaded reader model_regions is an empty array, and the other two members are still
  // answered.
  if (const auto reader = ctx.state.ocr.load()) {
    try {
      model_regions = reader->available_regions();
    } catch (const AttributeError&) {
      // a reader without national mappings offers no list
    }
  }
  reply["model_regions"] = std::move(model_regions);
  reply["country_codes"] = recognition::region_mapping_json();
  return http::json(reply);
}

http::Response get_region(ServerContext& ctx, http::Request&) {
  const std::string default_region = ctx.state.default_region.get();
  std::string active;
  if (const auto reader = ctx.state.ocr.load()) active = reader->current_region();
  ordered_json reply = ordered_json::object();
  reply["default_region"] = default_region;
  // A reader that is not loaded or has no region set makes the default count as the active one.
  reply["active_region"] = active.empty() ? default_region : active;
  return http::json(reply);
}

http::Response set_region(ServerContext& ctx, http::Request& request) {
  ordered_json body;
  try {
    body = json::loads(request.body);
  } catch (const std::exception&) {
    // Null is no object, so unparsable text gets the same 400 as JSON of the wrong type.
    body = nullptr;
  }
  if (!body.is_object()) throw http::HttpError(400, "Request body must be a JSON object");
  const ordered_json value = body.value("region", ordered_json(nullptr));
  if (!json::truthy(value)) throw http::HttpError(400, "Missing 'region' field");
  const auto reader = ctx.state.ocr.load();
  if (reader == nullptr) throw http::HttpError(503, "OCR model not loaded");
  // A value that is not text goes on in its JSON form, and the reader decides whether it accepts
  // it.
  const std::string wanted = text_form(value);
  // The earlier default, which can differ from the region a recognition call last switched the
  // reader to.
  const std::string previous = ctx.state.default_region.get();
  std::string current;
  {
    // The switch and the reading back share one hold of the lock that fix_region() in
    // process_image.cpp also takes, so current is the outcome of this request and not of a
    // concurrent switch.
    std::lock_guard lock(ctx.ocr_cache_lock);
    try {
      reader->set_region(wanted);
    } catch (const std::exception& e) {
      throw http::HttpError(400, "Failed to set region '" + wanted + "': " + message_of(e));
    }
    current = reader->current_region();
  }
  // The region as the reader reports it is kept, or the asked text if it reports none. The default
  // and the configuration are changed after the reader accepted the region, so a refused one
  // leaves both as they were.
  if (current.empty()) current = wanted;
  ctx.state.default_region.set(current);
  // A model reload reads the region from the configuration: it keeps the chosen one.
  ctx.state.config.update([&](ordered_json& tree) {
    // A configuration without a models object is left alone, since operator[] would otherwise
    // create the member.
    if (tree.contains("models") && tree["models"].is_object()) tree["models"]["region"] = current;
  });
  ctx.add_log("Default region changed: " + console::clipped(previous) + " -> " + console::clipped(current), "success");
  ordered_json reply = ordered_json::object();
  reply["success"] = true;
  reply["previous_region"] = previous;
  reply["current_region"] = current;
  return http::json(reply);
}

http::Response anpr_file(ServerContext& ctx, http::Request& request) { return from_upload(ctx, kFile, request); }
http::Response anpr_base64(ServerContext& ctx, http::Request& request) { return from_base64(ctx, kBase64, request); }
http::Response anpr_binary(ServerContext& ctx, http::Request& request) { return from_binary(ctx, kBinary, request); }
http::Response anpr_url(ServerContext& ctx, http::Request& request) { return from_url(ctx, kUrl, request); }
http::Response anpr_batch(ServerContext& ctx, http::Request& request) { return batch(ctx, 0, request); }
http::Response anpr_mmc_file(ServerContext& ctx, http::Request& request) { return from_upload(ctx, kMmcFile, request); }
http::Response anpr_mmc_base64(ServerContext& ctx, http::Request& request) {
  return from_base64(ctx, kMmcBase64, request);
}
http::Response anpr_mmc_binary(ServerContext& ctx, http::Request& request) {
  return from_binary(ctx, kMmcBinary, request);
}
http::Response anpr_mmc_url(ServerContext& ctx, http::Request& request) { return from_url(ctx, kMmcUrl, request); }
http::Response anpr_mmc_batch(ServerContext& ctx, http::Request& request) { return batch(ctx, 1, request); }

}  // namespace

// set_region() reads the raw body itself, which is why its route declares the request and no
// region field. The description text is a local static, built on the first call and reused
// afterwards.
std::vector<Route> region_routes(ServerContext& ctx) {
  static const std::string kSetRegion = curl_example(
      "Change the server's default OCR region without a restart. Uses set_region() on the loaded model, so it is "
      "instant.",
      "curl -X PUT http://localhost:8000/api/region -H \"Content-Type: application/json\" -d '{\"region\": "
      "\"korea\"}'");
  return {
      {"GET", "/api/regions", "regions", with(ctx, regions), {"Info"}, "", false, {}},
      {"GET", "/api/region", "get_region", with(ctx, get_region), {"Info"}, "", false, {}},
      {"PUT", "/api/region", "set_region", with(ctx, set_region), {"Info"}, kSetRegion, false, {request_param()}},
  };
}

// Each parameter list serves the local and the MMC path of the same kind of input. The names have
// to match what the handlers look up: image or images for files, data for the base64 body, region
// for the form or the query. The url paths declare the request alone, because from_url() parses
// the body itself.
std::vector<Route> recognition_routes(ServerContext& ctx) {
  const std::vector<std::string> det = {"Detection"};
  const std::vector<std::string> mmc = {"Detection + MMC"};
  const std::vector<Param> single_upload = {{"image", In::File, Type::Binary, nullptr, true},
                                            {"region", In::Form, Type::String, nullptr, false},
                                            request_param()};
  const std::vector<Param> batch_upload = {{"images", In::Files, Type::Binary, nullptr, true},
                                           {"region", In::Form, Type::String, nullptr, false},
                                           request_param()};
  const std::vector<Param> base64_body = {{"data", In::Body, Type::Object, nullptr, true}, request_param()};
  const std::vector<Param> binary_body = {request_param(), query("region", Type::String, nullptr)};
  // clang-format off
  return {
      {"POST", "/api/anpr", "anpr_file", with(ctx, anpr_file), det, "", false, single_upload},
      {"POST", "/api/anpr/base64", "anpr_base64", with(ctx, anpr_base64), det,
       "Detect plates from a base64-encoded image (local only, no MMC).", false, base64_body},
      {"POST", "/api/anpr/binary", "anpr_binary", with(ctx, anpr_binary), det,
       "Detect plates from raw binary image data (local only, no MMC).", false, binary_body},
      {"POST", "/api/anpr/url", "anpr_url", with(ctx, anpr_url), det,
       "Detect plates from an image URL (local only, no MMC).", false, {request_param()}},
      {"POST", "/api/anpr/batch", "anpr_batch", with(ctx, anpr_batch), det, "", false, batch_upload},
      {"POST", "/api/anpr/mmc", "anpr_mmc_file", with(ctx, anpr_mmc_file), mmc, "", false, single_upload},
      {"POST", "/api/anpr/mmc/base64", "anpr_mmc_base64", with(ctx, anpr_mmc_base64), mmc,
       "Detect plates and MMC from a base64-encoded image.", false, base64_body},
      {"POST", "/api/anpr/mmc/binary", "anpr_mmc_binary", with(ctx, anpr_mmc_binary), mmc,
       "Detect plates and MMC from raw binary image data.", false, binary_body},
      {"POST", "/api/anpr/mmc/url", "anpr_mmc_url", with(ctx, anpr_mmc_url), mmc,
       "Detect plates and MMC from an image URL.", false, {request_param()}},
      {"POST", "/api/anpr/mmc/batch", "anpr_mmc_batch", with(ctx, anpr_mmc_batch), mmc, "", false, batch_upload},
  };
  // clang-format on
}

}  // namespace vantoria::server
