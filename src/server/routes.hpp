#pragma once
// The route table: one declarative row per route (method, path, handler, tags, description,
// hidden, parameters). Routing, request validation and /openapi.json all come from it. Each route
// group (pages, health, models, recognition, records, operations, MCP) returns its rows from a
// function taking the server's context; route_table puts them in order.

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
  // A mount: the handler answers every method on path and every path below it, before any other
  // row is matched.
  bool mount = false;
};

class ServerContext;

// The application's routes in registration order (which decides the first match), their
// handlers bound to ctx.
std::vector<Route> route_table(ServerContext& ctx);

// ---- Writing rows -------------------------------------------------------------------------

using ContextHandler = http::Response (*)(ServerContext&, http::Request&);
// A handler of the context's routes, bound to it.
inline Handler with(ServerContext& ctx, ContextHandler fn) {
  return [&ctx, fn](http::Request& request) { return fn(ctx, request); };
}

inline Param query(std::string name, Type type, ordered_json def) {
  return {std::move(name), In::Query, type, std::move(def), false};
}
inline Param path(std::string name, Type type) { return {std::move(name), In::Path, type, nullptr, true}; }
inline Param request_param() { return {"request", In::Request, Type::Object, nullptr, false}; }

// "sentence\n\n    command": a description with its example call.
inline std::string curl_example(const std::string& sentence, const std::string& command) {
  return sentence + "\n\n    " + command;
}

// OpenAPI 3.1 document of the routes that are not hidden.
ordered_json openapi_document(const std::vector<Route>& routes, const std::string& title,
                              const std::string& description, const std::string& version);

// Fills request.params from the route's parameters; a missing or ill-typed one gives the
// 422 answer naming it.
std::optional<http::Response> validate(const Route& route, http::Request& request);

// The body as a JSON object, else 400 "Request body must be a JSON object".
ordered_json json_object_body(const http::Request& request);

// Whether path matches the route's pattern; the {..} segments go to *values.
bool match_path(const std::string& pattern, const std::string& path, std::vector<std::string>* values);

}  // namespace vantoria::server
