#pragma once

// Requests to a vt-anpr server on this machine: plain HTTP, never through a proxy.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"

namespace vantoria::cli {

// Sends one request and returns the reply body. A status outside 200-299 throws HttpError of
// kind Status whose text is "HTTP Error <code>: <reason phrase>"; the body is kept in *error_body.
std::string local_request(const std::string& method, const std::string& url, const http::Headers& headers,
                          const std::string& body, std::chrono::seconds timeout, std::string* error_body = nullptr);

// "host:port", the host bracketed when it holds ":" (an IPv6 address).
std::string host_port(const std::string& host, long long port);

// The header X-VT-ANPR-Token with the local API token, when there is one (lookup errors ignored).
void add_local_token(http::Headers& headers);

}  // namespace vantoria::cli
