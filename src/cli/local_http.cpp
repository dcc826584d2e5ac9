/*
 * Wraps the general HTTP client for calls to a local server. A caller builds the address with the
 * host helper, adds the token header, then sends, and gets back either a body or an exception.
 */
#include "cli/local_http.hpp"

#include <exception>

#include "config/api_token.hpp"

namespace vantoria::cli {

std::string local_request(const std::string& method, const std::string& url, const http::Headers& headers,
                          const std::string& body, std::chrono::seconds timeout, std::string* error_body) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = headers;
  request.body = body;
  request.https_only = false;
  request.proxy_from_environment = false;
  request.expect_continue = false;
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  // The client must hand error replies back rather than throw itself, or the body could not be
  // copied to error_body below.
  request.fail_on_error_status = false;
  http::Result result = http::perform(request);
  const long status = result.response.status;
  if (status < 200 || status > 299) {
    if (error_body) *error_body = result.body;
    throw http::HttpError(http::HttpError::Kind::Status,
                          "HTTP Error " + std::to_string(status) + ": " + http::reason_phrase(status), status);
  }
  return std::move(result.body);
}

std::string host_port(const std::string& host, long long port) {
  // "::1" with port 8000 gives "[::1]:8000", while "[::1]" is not bracketed twice. An empty host
  // fails the first test, so front() is not reached.
  const bool bracket = host.find(':') != std::string::npos && host.front() != '[';
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void add_local_token(http::Headers& headers) {
  try {
    const std::string token = config::local_api_token();
    if (!token.empty()) headers.emplace_back("X-VT-ANPR-Token", token);
  } catch (const std::exception&) {
  }
}

}  // namespace vantoria::cli
