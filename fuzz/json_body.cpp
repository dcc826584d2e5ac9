// A request body as the JSON routes read it: the Python-compatible parser, the validation of a
// JSON-object body parameter (whose 422 answer echoes the body), and the writer that stores it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "server/routes.hpp"

namespace {

using namespace vantoria;
using server::In;
using server::Type;

const server::Route& body_route() {
  static const server::Route route{
      .method = "POST", .path = "/fuzz", .name = "fuzz", .params = {{"data", In::Body, Type::Object, nullptr, true}}};
  return route;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  server::http::Request request;
  request.body = text;
  if (const auto answer = server::validate(body_route(), request)) {
    if (answer->status != 422 || answer->body.empty()) std::abort();
  } else if (!request.params.at("data").is_object()) {
    std::abort();
  }

  json::ordered_json value;
  try {
    value = json::loads(text);
  } catch (const ValueError&) {
    return 0;
  }
  (void)json::truthy(value);
  (void)json::python_repr(value);
  (void)json::python_type_name(value);
  (void)json::dumps(value, {.indent = 2, .ensure_ascii = false, .replace_invalid = true});
  (void)json::dumps(value, {.ensure_ascii = false, .compact = true, .replace_invalid = true});
  // What the system stores it reads back as the same value.
  const std::string stored = json::dumps(value);
  if (json::dumps(json::loads(stored)) != stored) std::abort();
  return 0;
}
