/*
 * Builds one HTTP request for an ANPR server, sends it and turns the outcome into decoded JSON or
 * an exception. A caller starts from server_base_url and adds a path; server_api then picks a
 * multipart or JSON body, asks token_for whether a token may go along, and sorts the result by
 * transport error, status and body text. token_for takes the host out of the URL with host_of and
 * judges it with is_this_machine, by its text and without a name lookup. Nothing is kept between
 * calls.
 */
#include "cli/server_api.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include <openssl/rand.h>

#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "config/api_token.hpp"
#include "config/server_defaults.hpp"

namespace vantoria::cli {
namespace {

// A quote would end the quoted name and a line break the header, letting a file name add parts.
std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out + "\"";
}

// Strings go out bare, since JSON quotes would become part of the field's value. What is neither
// string nor float is sent as its JSON text, so true arrives as the word true.
std::string field_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return pycompat::float_repr(value.get<double>());
  return json::dumps(value);
}

// The host of an "http://host:port/..." address, brackets removed.
std::string host_of(const std::string& url) {
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Has to come before the port is cut, because an IPv6 address is full of colons: in "[::1]:8080"
  // the "]" is at 4, so three characters from 1 give "::1".
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.rfind(':'));
}

}  // namespace

std::string token_for(const std::string& url) {
  try {
    const char* env = std::getenv("VANTORIA_ANPR_API_TOKEN");
    // A token the user set goes wherever the user points; the stored one stays on this machine.
    const bool user_set = env && !pycompat::strip(env).empty();
    if (!user_set && !is_this_machine(host_of(url))) return {};
    // The variable is only tested above; in both cases the token itself is fetched here.
    return config::local_api_token();
  } catch (const std::exception&) {
    // A token that cannot be had counts as none, so the request still goes out, just without the
    // header.
    return {};
  }
}

namespace {

// An error answer may carry HTML or nothing at all, so a body that does not parse gives an empty
// detail, and summary() then falls back on the reason phrase.
std::string detail_of(const std::string& body) {
  try {
    const auto answer = json::loads(body);
    if (answer.is_object() && answer.contains("detail") && answer["detail"].is_string())
      return answer["detail"].get<std::string>();
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace

// Expects the address without brackets: "::1" becomes "[::1]", while "localhost" stays as it is.
std::string url_host(const std::string& host) { return host.find(':') == std::string::npos ? host : "[" + host + "]"; }

std::string server_base_url(const std::optional<std::string>& host, std::optional<std::int64_t> port) {
  const std::string name = host && !host->empty() ? *host : config::kDefaultHost;
  const std::int64_t number = port && *port != 0 ? *port : config::kDefaultPort;
  return "http://" + url_host(name) + ":" + std::to_string(number);
}

bool is_this_machine(const std::string& host) {
  if (pycompat::lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // s_addr is in network byte order, so its first byte in memory is the first octet on any
    // machine: 127 for 127.0.0.1.
    const auto first = reinterpret_cast<const unsigned char*>(&v4.s_addr)[0];
    return first == 127 || v4.s_addr == 0;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
  return false;
}

std::string new_boundary() {
  unsigned char bytes[16];
  // The boundary is never compared with the file contents; the 128 random bits are what makes a
  // clash with them improbable.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw OSError("no random bytes for the form boundary");
  static const char kHex[] = "0123456789abcdef";
  std::string out = "----Boundary";
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 adds "a" and then "7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string multipart_body(const std::string& boundary, const std::vector<UploadFile>& files,
                           const FormFields& fields) {
  std::string body;
  for (const auto& f : files) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=" + quoted_name(f.field) + "; filename=" + quoted_name(f.file_name) +
            "\r\n";
    body += "Content-Type: " + f.content_type + "\r\n\r\n";
    // The bytes go in unencoded, zero bytes included; the boundary alone tells the receiver where
    // they end.
    body += f.content;
    body += "\r\n";
  }
  // A ServerRequest whose data was never set holds null here, and null adds no fields.
  if (fields.is_object())
    for (const auto& [name, value] : fields.items()) {
      body += "--" + boundary + "\r\n";
      body += "Content-Disposition: form-data; name=" + quoted_name(name) + "\r\n\r\n";
      body += field_text(value) + "\r\n";
    }
  body += "--" + boundary + "--\r\n";
  return body;
}

// The base class is built before the members, so the message has already copied the reason when it
// is moved into reason_.
StatusFailure::StatusFailure(long code, std::string reason, std::string detail)
    : RequestFailure("HTTP Error " + std::to_string(code) + ": " + reason),
      code_(code),
      reason_(std::move(reason)),
      detail_(std::move(detail)) {}

std::string StatusFailure::summary() const {
  return "HTTP " + std::to_string(code_) + ": " + (detail_.empty() ? reason_ : detail_);
}

nlohmann::ordered_json server_api(const ServerRequest& request) {
  http::Request rq;
  rq.url = request.url;
  rq.method = request.method;
  rq.https_only = false;
  // With no redirects followed, the token header added below is not carried on to another address.
  rq.max_redirects = 0;
  rq.proxy_from_environment = false;
  rq.expect_continue = false;
  // An error status has to come back as a normal result, because the body is still needed for its
  // detail text.
  rq.fail_on_error_status = false;
  rq.connect_timeout = std::chrono::seconds(request.timeout_seconds);
  rq.read_timeout = std::chrono::seconds(request.timeout_seconds);
  const bool has_data = request.data.is_object() && !request.data.empty();
  if (!request.files.empty()) {
    const std::string boundary = new_boundary();
    // Files override the method the caller asked for. Without files, data is sent only for POST
    // and PUT; a GET leaves it out.
    rq.method = "POST";
    rq.body = multipart_body(boundary, request.files, request.data);
    rq.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  } else if (has_data && (request.method == "POST" || request.method == "PUT")) {
    rq.body = json::dumps(request.data);
    rq.headers.emplace_back("Content-Type", "application/json");
  }
  if (const std::string token = token_for(request.url); !token.empty())
    rq.headers.emplace_back("X-VT-ANPR-Token", token);

  http::Result result;
  try {
    result = http::perform(rq);
  } catch (const http::HttpError& e) {
    using K = http::HttpError::Kind;
    // TimeoutFailure is not a RequestFailure, so a caller that reports the latter as "not
    // reachable" does not say so of a server that accepted the request and was slow to answer.
    if (e.kind() == K::Timeout) throw TimeoutFailure("timed out");
    if (e.kind() == K::ConnectTimeout) throw RequestFailure("timed out while connecting");
    throw RequestFailure(e.what());
  }
  const long status = result.response.status;
  if (status < 200 || status > 299) throw StatusFailure(status, result.response.reason, detail_of(result.body));
  try {
    return json::loads(result.body);
  } catch (const std::exception& e) {
    throw DecodeFailure(e.what());
  }
}

}  // namespace vantoria::cli
