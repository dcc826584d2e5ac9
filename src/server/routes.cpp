// The route table of the HTTP API, in registration order, and what is made of it: request
// validation and the OpenAPI document.
//
// How a handler plugs in: a route group's function (page_routes, health_routes, ...) returns its
// rows, each naming a handler `http::Response name(ServerContext&, http::Request&)` of the
// group's .cpp, bound to the context with with(). Parameters are declared in the row: the handler
// finds them validated in request.params (files through request.files(name)). The "/mcp"
// endpoint is the MCP group's mount row.

#include "server/routes.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "server/health_routes.hpp"
#include "server/mcp_mount.hpp"
#include "server/model_routes.hpp"
#include "server/operations_routes.hpp"
#include "server/page_routes.hpp"
#include "server/recognition_routes.hpp"
#include "server/records_routes.hpp"

namespace vantoria::server {

namespace {

// Cuts at each slash and keeps empty parts: "/a/b" gives "", "a" and "b". The parts are views into
// the argument, which must outlive them.
std::vector<std::string_view> segments(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The comparison includes the end, so a closing slash yields a last empty part: "/a/" gives "",
  // "a" and "".
  while (start <= p.size()) {
    const auto slash = p.find('/', start);
    const auto end = slash == std::string_view::npos ? p.size() : slash;
    out.push_back(p.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Serves both the "loc" of a validation problem and the "in" of an OpenAPI parameter. Form fields,
// files and JSON bodies all count as "body".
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

// Works on its own lower-cased copy, so "YES" is true. Spaces are not trimmed, and out is left
// untouched when the text is not recognised.
bool parse_bool(std::string s, bool& out) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> kTrue = {"1", "true", "t", "yes", "y", "on"};
  static const std::set<std::string> kFalse = {"0", "false", "f", "no", "n", "off"};
  // The comma operator stores the value first and then returns true for "recognised", whichever
  // value was stored.
  if (kTrue.contains(s)) return out = true, true;
  if (kFalse.contains(s)) return out = false, true;
  return false;
}

// The typed value of one text, or the problem it has.
std::optional<ordered_json> convert(const Param& p, const std::string& text, ordered_json& problems) {
  // Text that cannot be parsed adds one problem and gives no value instead of throwing, so
  // validate() can carry on with the next parameter and report several problems in one answer.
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
    // The remaining types keep their text unchanged and cannot fail.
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

// Underscores become spaces and each word gets a capital: "min_score" turns into "Min Score".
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
  // Drops the leading slash, so the path must not be empty. A row named get_item with path
  // "/items/{id}" and method GET ends up as "get_item_items__id__get", each slash and brace having
  // become an underscore.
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

std::vector<Route> route_table(ServerContext& ctx) {
  std::vector<Route> table;
  // A group's rows are served only if it is in this list, and its position matters: where two
  // patterns fit the same path, the group named earlier wins.
  for (const auto group : {page_routes, mcp_routes, health_routes, region_routes, model_routes, recognition_routes,
                           records_routes, operations_routes}) {
    for (auto& row : group(ctx)) table.push_back(std::move(row));
  }
  return table;
}

// Pattern "/items/{id}" takes "/items/7" and yields "7". It refuses "/items/", whose last segment
// is empty, and "/items/7/", which has one segment more.
bool match_path(const std::string& pattern, const std::string& path, std::vector<std::string>* values) {
  const auto want = segments(pattern);
  const auto got = segments(path);
  if (want.size() != got.size()) return false;
  // Collected apart from *values, so a pattern that fails halfway leaves the caller's list as it
  // was. The segments are copied into strings because got only points into path.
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
  // Path values carry no names, so the first Path parameter takes the first value and so on; a row
  // must declare them in the order in which they stand in its pattern.
  std::size_t path_index = 0;
  for (const auto& p : route.params) {
    std::optional<std::string> text;
    // A case that breaks hands its text to the shared code after the switch, while one that
    // continues has finished with its parameter.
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
        // Only presence is checked, and nothing goes into request.params: the handler fetches
        // files from the request by name.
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
        // Valid JSON of another kind, such as a list or null, is refused here, so the handler can
        // count on an object. The fields inside are not checked.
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
        // The default is stored as it is, without conversion, so the handler finds the name in
        // params even when the value is null.
        request.params[p.name] = p.default_value;
      }
      continue;
    }
    if (auto v = convert(p, *text, problems)) request.params[p.name] = std::move(*v);
  }
  // Parameters that passed are already in request.params even if another one failed, so a handler
  // should run only when this returns nothing.
  if (problems.empty()) return std::nullopt;
  return http::json(422, ordered_json{{"detail", problems}});
}

// Each visible row becomes one operation. Its parameters are sorted into path and query entries,
// form fields or a JSON body, and these groups then decide which request body and which answers
// are described.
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
    // A Request parameter matches none of the branches, so a route that reads the request itself
    // shows no inputs in the document.
    for (const auto& p : r.params) {
      if (p.in == In::Path || p.in == In::Query) {
        parameters.push_back(
            {{"name", p.name}, {"in", place_name(p.in)}, {"required", p.required}, {"schema", param_schema(p)}});
      } else if (p.in == In::Form || p.in == In::File) {
        form[p.name] = param_schema(p);
        if (p.required) form_required.push_back(p.name);
      } else if (p.in == In::Files) {
        // Several files under one name are described as an array of binary strings, which
        // param_schema() does not produce.
        form[p.name] = {
            {"type", "array"}, {"items", {{"type", "string"}, {"format", "binary"}}}, {"title", title_of(p.name)}};
        if (p.required) form_required.push_back(p.name);
      } else if (p.in == In::Body) {
        json_body = true;
      }
    }
    if (!parameters.empty()) op["parameters"] = parameters;
    // An operation has a single request body, so form fields take precedence over a JSON body.
    // Plain form fields are described as multipart too, as files may stand beside them.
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
    // Listed only for routes with declared inputs, since those are what validate() checks.
    if (!parameters.empty() || !form.empty() || json_body) {
      responses["422"] = {
          {"description", "Validation Error"},
          {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/HTTPValidationError"}}}}}}}};
    }
    op["responses"] = responses;
    std::string method = r.method;
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Indexing by path and then method gathers rows that share a path: GET and DELETE on
    // "/items/{id}" become two entries under one key.
    paths[r.path][method] = op;
  }
  // Location items may be strings or integers because the problems hold both, as in ["query",
  // "limit"] and ["body", 0].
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
  // The two schema names must stay the same as in the "$ref" strings above, or those references
  // point at nothing.
  return {{"openapi", "3.1.0"},
          {"info", {{"title", title}, {"description", description}, {"version", version}}},
          {"paths", paths},
          {"components",
           {{"schemas", {{"HTTPValidationError", http_validation_error}, {"ValidationError", validation_error}}}}}};
}

// For handlers that read the body themselves. Broken JSON and valid JSON of another kind, such as
// [1], get the same 400 answer, unlike the 422 problem list that validate() gives for a declared
// body.
ordered_json json_object_body(const http::Request& request) {
  constexpr const char* kNotObject = "Request body must be a JSON object";
  ordered_json body;
  try {
    body = json::loads(request.body);
  } catch (const std::exception&) {
    throw http::HttpError(400, kNotObject);
  }
  if (!body.is_object()) throw http::HttpError(400, kNotObject);
  return body;
}

}  // namespace vantoria::server
