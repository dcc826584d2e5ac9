#pragma once
// The route table: one declarative row per route (method, path, handler, tags, description,
// hidden, parameters). Routing, request validation and /openapi.json all come from it.

#include <functional>
#include <string>
#include <vector>

#include "server/http.hpp"

namespace vantoria::server {

using ordered_json = nlohmann::ordered_json;

// Where a parameter comes from. Request: the handler reads the request itself (no validation).
enum class In { Path, Query, Form, File, Files, Body, Request };
enum class Type { String, Integer, Number, Boolean, Object, Binary };

struct Param {
  std::string name;
  In in = In::Query;
  Type type = Type::String;
  ordered_json default_value = nullptr;  // used when the request has none and it is not required
  bool required = false;
};

// A handler reads its validated parameters from request.params (by name; files through
// request.files) and answers, or throws http::HttpError for a {"detail": ...} answer.
using Handler = std::function<http::Response(http::Request&)>;

struct Route {
  std::string method;
  std::string path;  // "{name}" matches one path segment
  std::string name;  // the handler's name, also the operation's
  Handler handler;
  std::vector<std::string> tags;
  std::string description;
  bool hidden = false;  // left out of /openapi.json and the documentation pages
  std::vector<Param> params;
  std::string media = "application/json";  // the answer's media type, for the document
};

// The application's routes in registration order (which decides the first match).
const std::vector<Route>& route_table();

// OpenAPI 3.1 document of the routes that are not hidden.
ordered_json openapi_document(const std::vector<Route>& routes, const std::string& title,
                              const std::string& description, const std::string& version);

// Fills request.params from the route's parameters; a missing or ill-typed one gives the
// 422 answer naming it.
std::optional<http::Response> validate(const Route& route, http::Request& request);

// Whether path matches the route's pattern; the {..} segments go to *values.
bool match_path(const std::string& pattern, const std::string& path, std::vector<std::string>* values);

}  // namespace vantoria::server
