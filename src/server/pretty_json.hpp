#pragma once
// The pretty JSON layer: every JSON answer indented by two spaces with non-ASCII kept, unless
// the query parameter `pretty` is exactly "false".

#include <string>

#include "server/http.hpp"

namespace vantoria::server {

// Indent 2, ": " after names, members in order, non-ASCII as itself, no final line end.
std::string pretty_json(const http::ordered_json& value);

// Rewrites response in place when the layer applies: a whole (not streamed) body under a
// content type beginning "application/json" that parses; it then gets the content type
// "application/json" alone. Anything else is left byte for byte.
void apply_pretty(const http::Request& request, http::Response& response);

}  // namespace vantoria::server
