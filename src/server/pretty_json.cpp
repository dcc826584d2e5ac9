/*
 * Lays JSON answers out anew by parsing the finished body and dumping it again.
 */
#include "server/pretty_json.hpp"

#include "common/json_text.hpp"

namespace vantoria::server {

std::string pretty_json(const http::ordered_json& value) {
  return json::dumps(value, {.indent = 2, .ensure_ascii = false, .replace_invalid = true});
}

void apply_pretty(const http::Request& request, http::Response& response) {
  if (request.query_value("pretty") == "false") return;
  if (!response.content_type.starts_with("application/json")) return;
  if (response.streamed()) return;
  try {
    std::string text = pretty_json(json::loads(response.body));
    // Assigned after parse and dump have both succeeded, so a throw leaves the body and the
    // content type as they were.
    response.body = std::move(text);
    response.content_type = "application/json";
  } catch (const std::exception&) {  // not JSON after all: the route's bytes go out unchanged
  }
}

}  // namespace vantoria::server
