// The route table of the HTTP API, in registration order.
//
// How a handler plugs in: each row names a handler declared in one group header
// (page_routes, health_routes, recognition_routes, model_routes, records_routes) and defined in
// the group's .cpp, with the signature `http::Response name(http::Request&)`. Parameters are
// declared here, in the row: the handler finds them validated in request.params (files through
// request.files(name)).
// The "/mcp" endpoint is not a row: _mount_mcp (mcp_mount.cpp) calls App::mount.

#include "server/routes.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "server/health_routes.hpp"
#include "server/model_routes.hpp"
#include "server/page_routes.hpp"
#include "server/recognition_routes.hpp"
#include "server/records_routes.hpp"

namespace vantoria::server {

namespace {

std::string curl_example(const std::string& sentence, const std::string& command) {
  return sentence + "\n\n    " + command;
}

const std::string kD1 = curl_example(
    "Change the server's default OCR region without a restart. Uses set_region() on the loaded model, so it is "
    "instant.",
    "curl -X PUT http://localhost:8000/api/region -H \"Content-Type: application/json\" -d '{\"region\": \"korea\"}'");
const std::string kD2 = curl_example(
    "Change the detector/OCR model at runtime. Reloading may take a few seconds.",
    "curl -X PUT http://localhost:8000/api/models -H \"Content-Type: application/json\" -d '{\"detector_model\": "
    "\"640p_fp32\", \"ocr_model\": \"fp32\"}'");
const std::string kD3 = curl_example("Re-read credentials from the credentials file and reload what changed.",
                                     "curl -X POST http://localhost:8000/api/credentials/reload");
const std::string kDMmcBackend = curl_example(
    "Switch the MMC backend at runtime between cloud and local. Releases the current backend before loading the "
    "new one, then remembers the choice.",
    "curl -X PUT http://localhost:8000/api/mmc/backend -H \"Content-Type: application/json\" -d '{\"backend\": "
    "\"local\"}'");

Param query(std::string name, Type type, ordered_json def) {
  return {std::move(name), In::Query, type, std::move(def), false};
}
Param path(std::string name, Type type) { return {std::move(name), In::Path, type, nullptr, true}; }
Param request_param() { return {"request", In::Request, Type::Object, nullptr, false}; }

std::vector<Param> single_upload() {
  return {{"image", In::File, Type::Binary, nullptr, true},
          {"region", In::Form, Type::String, nullptr, false},
          request_param()};
}
std::vector<Param> batch_upload() {
  return {{"images", In::Files, Type::Binary, nullptr, true},
          {"region", In::Form, Type::String, nullptr, false},
          request_param()};
}
std::vector<Param> base64_body() { return {{"data", In::Body, Type::Object, nullptr, true}, request_param()}; }
std::vector<Param> binary_body() { return {request_param(), query("region", Type::String, nullptr)}; }

std::vector<Route> build_table() {
  const std::vector<std::string> none;
  const std::vector<std::string> det = {"Detection"};
  const std::vector<std::string> mmc = {"Detection + MMC"};
  const std::vector<std::string> stats = {"Stats"};
  const std::vector<std::string> watch = {"Watchlist"};
  const std::vector<std::string> sys = {"System"};
  const std::string html = "text/html";
  // clang-format off
  return {
      {"GET", "/login", "login_page", login_page, none, "", true, {}, html},
      {"POST", "/api/login", "login", login, none, "", true, {request_param()}},
      {"GET", "/", "dashboard", dashboard, none, "", false, {request_param()}, html},
      {"GET", "/api/images/{filename}", "serve_image", serve_image, {"Images"}, "", false,
       {path("filename", Type::String)}, "image/jpeg"},
      {"GET", "/api/health", "health", health, {"Health"}, "", false,
       {request_param(), query("detailed", Type::Boolean, false)}},
      {"GET", "/api/regions", "regions", regions, {"Info"}, "", false, {}},
      {"GET", "/api/region", "get_region", get_region, {"Info"}, "", false, {}},
      {"PUT", "/api/region", "set_region", set_region, {"Info"}, kD1, false, {request_param()}},
      {"PUT", "/api/models", "change_models", change_models, {"Info"}, kD2, false, {request_param()}},
      {"POST", "/api/credentials/reload", "reload_credentials", reload_credentials, {"Admin"}, kD3, false, {}},
      {"POST", "/api/anpr", "anpr_file", anpr_file, det, "", false, single_upload()},
      {"POST", "/api/anpr/base64", "anpr_base64", anpr_base64, det,
       "Detect plates from a base64-encoded image (local only, no MMC).", false, base64_body()},
      {"POST", "/api/anpr/binary", "anpr_binary", anpr_binary, det,
       "Detect plates from raw binary image data (local only, no MMC).", false, binary_body()},
      {"POST", "/api/anpr/url", "anpr_url", anpr_url, det, "Detect plates from an image URL (local only, no MMC).",
       false, {request_param()}},
      {"POST", "/api/anpr/batch", "anpr_batch", anpr_batch, det, "", false, batch_upload()},
      {"POST", "/api/anpr/mmc", "anpr_mmc_file", anpr_mmc_file, mmc, "", false, single_upload()},
      {"POST", "/api/anpr/mmc/base64", "anpr_mmc_base64", anpr_mmc_base64, mmc,
       "Detect plates and MMC from a base64-encoded image.", false, base64_body()},
      {"POST", "/api/anpr/mmc/binary", "anpr_mmc_binary", anpr_mmc_binary, mmc,
       "Detect plates and MMC from raw binary image data.", false, binary_body()},
      {"POST", "/api/anpr/mmc/url", "anpr_mmc_url", anpr_mmc_url, mmc, "Detect plates and MMC from an image URL.",
       false, {request_param()}},
      {"POST", "/api/anpr/mmc/batch", "anpr_mmc_batch", anpr_mmc_batch, mmc, "", false, batch_upload()},
      {"GET", "/api/stats", "stats", server::stats, stats, "", false, {}},
      {"GET", "/api/stats/chart", "stats_chart", stats_chart, stats, "", false, {query("period", Type::Integer, 24)}},
      {"GET", "/api/history", "history", history, stats, "", false,
       {query("limit", Type::Integer, 100), query("offset", Type::Integer, 0)}},
      {"GET", "/api/history/search", "history_search", history_search, stats, "", false,
       {query("q", Type::String, ""), query("date_from", Type::String, nullptr),
        query("date_to", Type::String, nullptr), query("min_confidence", Type::Number, 0),
        query("mmc_make", Type::String, ""), query("mmc_model", Type::String, ""),
        query("mmc_color", Type::String, ""), query("mmc_type", Type::String, ""),
        query("mmc_nation", Type::String, ""), query("mmc_side", Type::String, ""),
        query("limit", Type::Integer, 100), query("offset", Type::Integer, 0)}},
      {"GET", "/api/history/export/{fmt}", "history_export", history_export, stats,
       "Export detection history. limit=0 (default) exports all records.", false,
       {path("fmt", Type::String), query("limit", Type::Integer, 0)}},
      {"GET", "/api/history/{detection_id}", "history_detail", history_detail, stats, "", false,
       {path("detection_id", Type::Integer)}},
      {"DELETE", "/api/history/{detection_id}", "history_delete", history_delete, stats, "", false,
       {path("detection_id", Type::Integer)}},
      {"POST", "/api/history/batch-delete", "history_batch_delete", history_batch_delete, stats, "", false,
       {request_param()}},
      {"GET", "/api/watchlist", "watchlist_list", watchlist_list, watch, "", false, {}},
      {"POST", "/api/watchlist", "watchlist_add", watchlist_add, watch, "", false,
       {{"item", In::Body, Type::Object, nullptr, true}}},
      {"DELETE", "/api/watchlist/{watchlist_id}", "watchlist_remove", watchlist_remove, watch, "", false,
       {path("watchlist_id", Type::Integer)}},
      {"GET", "/api/alerts", "alerts_list", alerts_list, watch, "", false, {query("limit", Type::Integer, 50)}},
      {"GET", "/api/alerts/count", "alerts_count", alerts_count, watch, "", false, {}},
      {"POST", "/api/alerts/read", "alerts_mark_read", alerts_mark_read, watch, "", false, {}},
      {"GET", "/api/mmc/status", "mmc_status", mmc_status, {"MMC"}, "", false, {}},
      {"PUT", "/api/mmc/backend", "set_mmc_backend", set_mmc_backend, {"MMC"}, kDMmcBackend, false,
       {request_param()}},
      {"GET", "/api/logs", "logs", logs, sys, "", false, {query("limit", Type::Integer, 100)}},
      {"GET", "/api/events", "sse_events", sse_events, sys, "", false, {request_param()}, "text/event-stream"},
      {"GET", "/api/threads", "get_threads", get_threads, sys, "", false, {}},
      {"PUT", "/api/threads", "set_threads", set_threads, sys, "", false,
       {{"count", In::Query, Type::Integer, nullptr, true}}},
      {"GET", "/api/health/check", "health_check", health_check, {"Health"}, "", false, {}},
      {"GET", "/api/config", "get_config", get_config, sys, "", false, {}},
  };
  // clang-format on
}

std::vector<std::string_view> segments(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    const auto slash = p.find('/', start);
    const auto end = slash == std::string_view::npos ? p.size() : slash;
    out.push_back(p.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

const char* place_name(In in) {
  switch (in) {
    case In::Path: return "path";
    case In::Query: return "query";
    default: return "body";
  }
}

ordered_json problem(const char* type, const Param& p, const char* msg, const ordered_json& input) {
  return {{"type", type}, {"loc", ordered_json::array({place_name(p.in), p.name})}, {"msg", msg}, {"input", input}};
}

bool parse_bool(std::string s, bool& out) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> kTrue = {"1", "true", "t", "yes", "y", "on"};
  static const std::set<std::string> kFalse = {"0", "false", "f", "no", "n", "off"};
  if (kTrue.contains(s)) return out = true, true;
  if (kFalse.contains(s)) return out = false, true;
  return false;
}

// The typed value of one text, or the problem it has.
std::optional<ordered_json> convert(const Param& p, const std::string& text, ordered_json& problems) {
  switch (p.type) {
    case Type::Integer: try { return ordered_json(pycompat::parse_int(text));
      } catch (const std::exception&) {
        problems.push_back(
            problem("int_parsing", p, "Input should be a valid integer, unable to parse string as an integer", text));
        return std::nullopt;
      }
    case Type::Number: try { return ordered_json(pycompat::parse_float(text));
      } catch (const std::exception&) {
        problems.push_back(
            problem("float_parsing", p, "Input should be a valid number, unable to parse string as a number", text));
        return std::nullopt;
      }
    case Type::Boolean: {
      bool b = false;
      if (parse_bool(text, b)) return ordered_json(b);
      problems.push_back(
          problem("bool_parsing", p, "Input should be a valid boolean, unable to interpret input", text));
      return std::nullopt;
    }
    default: return ordered_json(text);
  }
}

const char* schema_type(Type t) {
  switch (t) {
    case Type::Integer: return "integer";
    case Type::Number: return "number";
    case Type::Boolean: return "boolean";
    case Type::Object: return "object";
    default: return "string";
  }
}

std::string title_of(std::string_view name) {
  std::string out;
  bool start = true;
  for (const char c : name) {
    if (c == '_') {
      out += ' ';
      start = true;
    } else {
      out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      start = false;
    }
  }
  return out;
}

std::string operation_id(const Route& r) {
  std::string id = r.name + "_" + r.path.substr(1);
  for (auto& c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  std::string method = r.method;
  for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id + "_" + method;
}

ordered_json param_schema(const Param& p) {
  ordered_json s = ordered_json::object();
  if (p.type == Type::Binary) {
    s = {{"type", "string"}, {"format", "binary"}};
  } else if (p.default_value.is_null() && !p.required) {
    s["anyOf"] = ordered_json::array({{{"type", schema_type(p.type)}}, {{"type", "null"}}});
  } else {
    s["type"] = schema_type(p.type);
  }
  if (!p.required) s["default"] = p.default_value;
  s["title"] = title_of(p.name);
  return s;
}

}  // namespace

const std::vector<Route>& route_table() {
  static const std::vector<Route> table = build_table();
  return table;
}

bool match_path(const std::string& pattern, const std::string& path, std::vector<std::string>* values) {
  const auto want = segments(pattern);
  const auto got = segments(path);
  if (want.size() != got.size()) return false;
  std::vector<std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with("{") && want[i].ends_with("}")) {
      if (got[i].empty()) return false;
      found.emplace_back(got[i]);
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  if (values != nullptr) *values = std::move(found);
  return true;
}

std::optional<http::Response> validate(const Route& route, http::Request& request) {
  ordered_json problems = ordered_json::array();
  std::size_t path_index = 0;
  for (const auto& p : route.params) {
    std::optional<std::string> text;
    switch (p.in) {
      case In::Request: continue;
      case In::Path:
        if (path_index < request.path_values.size()) text = request.path_values[path_index++];
        break;
      case In::Query: text = request.query_value(p.name); break;
      case In::Form:
        if (const auto* f = request.field(p.name)) text = f->data;
        break;
      case In::File:
      case In::Files:
        if (request.files(p.name).empty() && p.required) {
          problems.push_back(problem("missing", p, "Field required", nullptr));
        }
        continue;
      case In::Body: {
        ordered_json body;
        try {
          body = json::loads(request.body);
        } catch (const std::exception&) {
          problems.push_back({{"type", "json_invalid"},
                              {"loc", {"body", 0}},
                              {"msg", "JSON decode error"},
                              {"input", ordered_json::object()}});
          continue;
        }
        if (!body.is_object()) {
          problems.push_back(problem("model_attributes_type", p,
                                     "Input should be a valid dictionary or object to extract fields from", body));
          continue;
        }
        request.params[p.name] = std::move(body);
        continue;
      }
    }
    if (!text) {
      if (p.required) {
        problems.push_back(problem("missing", p, "Field required", nullptr));
      } else {
        request.params[p.name] = p.default_value;
      }
      continue;
    }
    if (auto v = convert(p, *text, problems)) request.params[p.name] = std::move(*v);
  }
  if (problems.empty()) return std::nullopt;
  return http::json(422, ordered_json{{"detail", problems}});
}

ordered_json openapi_document(const std::vector<Route>& routes, const std::string& title,
                              const std::string& description, const std::string& version) {
  ordered_json paths = ordered_json::object();
  for (const auto& r : routes) {
    if (r.hidden) continue;
    ordered_json op = ordered_json::object();
    if (!r.tags.empty()) op["tags"] = r.tags;
    op["summary"] = title_of(r.name);
    if (!r.description.empty()) op["description"] = r.description;
    op["operationId"] = operation_id(r);
    ordered_json parameters = ordered_json::array();
    ordered_json form = ordered_json::object();
    ordered_json form_required = ordered_json::array();
    bool json_body = false;
    for (const auto& p : r.params) {
      if (p.in == In::Path || p.in == In::Query) {
        parameters.push_back(
            {{"name", p.name}, {"in", place_name(p.in)}, {"required", p.required}, {"schema", param_schema(p)}});
      } else if (p.in == In::Form || p.in == In::File) {
        form[p.name] = param_schema(p);
        if (p.required) form_required.push_back(p.name);
      } else if (p.in == In::Files) {
        form[p.name] = {
            {"type", "array"}, {"items", {{"type", "string"}, {"format", "binary"}}}, {"title", title_of(p.name)}};
        if (p.required) form_required.push_back(p.name);
      } else if (p.in == In::Body) {
        json_body = true;
      }
    }
    if (!parameters.empty()) op["parameters"] = parameters;
    if (!form.empty()) {
      ordered_json schema = {{"type", "object"}, {"properties", form}};
      if (!form_required.empty()) schema["required"] = form_required;
      op["requestBody"] = {{"content", {{"multipart/form-data", {{"schema", schema}}}}}, {"required", true}};
    } else if (json_body) {
      op["requestBody"] = {{"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}, {"required", true}};
    }
    ordered_json ok = {{"description", "Successful Response"},
                       {"content", {{r.media, {{"schema", ordered_json::object()}}}}}};
    ordered_json responses = {{"200", ok}};
    if (!parameters.empty() || !form.empty() || json_body) {
      responses["422"] = {
          {"description", "Validation Error"},
          {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/HTTPValidationError"}}}}}}}};
    }
    op["responses"] = responses;
    std::string method = r.method;
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    paths[r.path][method] = op;
  }
  const ordered_json validation_error = {{"type", "object"},
                                         {"required", {"loc", "msg", "type"}},
                                         {"properties",
                                          {{"loc",
                                            {{"type", "array"},
                                             {"items", {{"anyOf", {{{"type", "string"}}, {{"type", "integer"}}}}}},
                                             {"title", "Location"}}},
                                           {"msg", {{"type", "string"}, {"title", "Message"}}},
                                           {"type", {{"type", "string"}, {"title", "Error Type"}}}}},
                                         {"title", "ValidationError"}};
  const ordered_json http_validation_error = {
      {"type", "object"},
      {"properties",
       {{"detail",
         {{"type", "array"}, {"items", {{"$ref", "#/components/schemas/ValidationError"}}}, {"title", "Detail"}}}}},
      {"title", "HTTPValidationError"}};
  return {{"openapi", "3.1.0"},
          {"info", {{"title", title}, {"description", description}, {"version", version}}},
          {"paths", paths},
          {"components",
           {{"schemas", {{"HTTPValidationError", http_validation_error}, {"ValidationError", validation_error}}}}}};
}

}  // namespace vantoria::server
