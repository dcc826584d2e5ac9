/*
 * Serves MCP's JSON-RPC messages over plain HTTP requests, with sessions held in memory.
 * handle_request routes by HTTP method: a POST is checked, parsed and classified, then either
 * initialize opens a session or the message must name a live one; DELETE ends a session. The
 * session table is shared between threads under mutex_, which is released before a tool runs, so a
 * slow tool does not hold up other requests. Answers are whole bodies, and no event stream is
 * opened.
 */
#include "mcp/transport.hpp"

#include <algorithm>
#include <cctype>

#include <openssl/rand.h>

#include "common/json_text.hpp"
#include "common/version.hpp"

namespace vantoria::mcp {
namespace {

constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr const char* kVersionHeader = "MCP-Protocol-Version";

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
// JSON-RPC leaves -32000 to -32099 to the implementation; this code and the next lie in that
// range.
constexpr int kTransportError = -32000;
constexpr int kSessionNotFound = -32001;

// The casts matter: std::tolower is undefined for a negative char, which a byte above 0x7f can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// When a header is repeated, the first one wins.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// The media types of a header such as Accept, parameters dropped, in lower case.
std::vector<std::string> media_types(const std::string& value) {
  // "Application/JSON; q=0.9, text/event-stream" gives "application/json" and "text/event-stream".
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= so that a position just past a trailing comma is still visited; its empty item
  // is dropped. The last round sets start to size + 1, which ends the loop.
  while (start <= value.size()) {
    const auto comma = std::min(value.find(',', start), value.size());
    std::string item = trim(std::string_view(value).substr(start, comma - start));
    item = trim(item.substr(0, item.find(';')));
    for (auto& c : item) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

bool lists(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

bool supported_version(const std::string& v) {
  return std::any_of(std::begin(kProtocolVersions), std::end(kProtocolVersions), [&](const char* s) { return v == s; });
}

// Sixteen random bytes become 32 hex characters. Without secure randomness it throws rather than
// hand out a guessable id.
std::string new_session_id() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random bytes for a session id");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : raw) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

HttpResponse json_reply(int status, const ordered_json& message) {
  return {status, {{"Content-Type", "application/json"}}, json::dumps(message)};
}

// A null id stands for a message whose id could not be read. The HTTP status and the JSON-RPC code
// are independent: once the session is accepted, errors in the message itself travel with status
// 200.
HttpResponse error_reply(int status, const ordered_json& id, int code, const std::string& message) {
  return json_reply(status, {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

HttpResponse result_reply(const ordered_json& id, ordered_json result) {
  return json_reply(200, {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

enum class Kind { Request, Notification, Response, Invalid };

// Sorts a message by its keys: method with id is a request, method alone a notification, and id
// with exactly one of result and error a response. post relies on what is checked here when it
// reads id, method and params without testing their types again.
Kind classify(const ordered_json& m) {
  if (!m.is_object() || m.value("jsonrpc", ordered_json()) != "2.0") return Kind::Invalid;
  const bool has_id = m.contains("id");
  // An id that is present but null, boolean or fractional makes the message invalid; it is not
  // taken for a notification.
  if (has_id && !m["id"].is_string() && !m["id"].is_number_integer()) return Kind::Invalid;
  if (m.contains("method")) {
    if (!m["method"].is_string()) return Kind::Invalid;
    // Positional parameters in an array are refused, so params can later be read by key.
    if (m.contains("params") && !m["params"].is_object()) return Kind::Invalid;
    return has_id ? Kind::Request : Kind::Notification;
  }
  if (has_id && (m.contains("result") != m.contains("error"))) return Kind::Response;
  return Kind::Invalid;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }
std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

StreamableHttpSessionManager::StreamableHttpSessionManager(std::shared_ptr<const McpServer> server,
                                                           SessionLimits limits)
    : server_(std::move(server)), limits_(std::move(limits)) {}

HttpResponse StreamableHttpSessionManager::handle_request(const HttpRequest& request) {
  if (request.method == "POST") return post(request);
  if (request.method == "DELETE") return remove(request);
  // GET ends here too, which MCP allows for a server that offers no event stream. HTTP requires
  // the Allow header with status 405.
  HttpResponse r = error_reply(405, nullptr, kTransportError, "Method Not Allowed");
  r.headers.emplace_back("Allow", "POST, DELETE");
  return r;
}

// Clients holding an old id get 404 from now on, but a new initialize still opens a session.
void StreamableHttpSessionManager::close() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

std::size_t StreamableHttpSessionManager::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// Drops idle sessions first, then evicts the least recently used until there is room, and gives
// nullopt when even that one was used too recently. With max_sessions at 2 and both sessions used
// within the evictable time, the newcomer is refused and the two stay.
std::optional<std::string> StreamableHttpSessionManager::open_session(const std::string& protocol_version) {
  const auto now = limits_.clock();
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& s) { return now - s.second.last_used >= limits_.idle; });
  // The empty test guards a limit of 0, where min_element would return end() and must not be
  // dereferenced.
  while (!sessions_.empty() && sessions_.size() >= limits_.max_sessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    // The other sessions were used no earlier than this one, so none of them could be evicted
    // either.
    if (now - oldest->second.last_used < limits_.evictable) return std::nullopt;
    sessions_.erase(oldest);
  }
  std::string id = new_session_id();
  sessions_[id] = {protocol_version, now};
  return id;
}

HttpResponse StreamableHttpSessionManager::post(const HttpRequest& request) {
  // A missing header reads as an empty list and fails the check below.
  const auto accept = media_types(request.header("Accept").value_or(""));
  if (!lists(accept, "application/json") || !lists(accept, "text/event-stream"))
    return error_reply(406, nullptr, kTransportError,
                       "Not Acceptable: Client must accept both application/json and text/event-stream");
  const auto content_type = media_types(request.header("Content-Type").value_or(""));
  // Parameters are already dropped, so "application/json; charset=utf-8" passes, while a missing
  // header or two types do not.
  if (content_type.size() != 1 || content_type[0] != "application/json")
    return error_reply(415, nullptr, kTransportError, "Unsupported Media Type: Content-Type must be application/json");

  ordered_json message;
  try {
    message = json::parse_strict(request.body);
  } catch (const std::exception&) {
    return error_reply(400, nullptr, kParseError, "Parse error");
  }
  if (message.is_array())
    return error_reply(400, nullptr, kInvalidRequest, "Invalid Request: one JSON-RPC message per request");
  const Kind kind = classify(message);
  if (kind == Kind::Invalid) return error_reply(400, nullptr, kInvalidRequest, "Invalid Request");
  // classify guarantees an id for requests and responses; for a notification it stays null in
  // error replies.
  const ordered_json id = kind == Kind::Notification ? ordered_json() : message["id"];
  const ordered_json params = message.value("params", ordered_json::object());

  // Must come before the session check, since the client has no session yet. Only a request
  // counts; a notification named initialize goes on to that check.
  if (kind == Kind::Request && message["method"] == "initialize") {
    const std::string asked = params.contains("protocolVersion") && params["protocolVersion"].is_string()
                                  ? params["protocolVersion"].get<std::string>()
                                  : "";
    // An unknown or missing version is answered with the first supported one, and the client
    // decides whether to go on with it.
    const std::string version = supported_version(asked) ? asked : kProtocolVersions[0];
    const auto session = open_session(version);
    if (!session) return error_reply(503, id, kTransportError, "Service Unavailable: too many sessions in use");
    HttpResponse r = result_reply(id, {{"protocolVersion", version},
                                       {"capabilities", {{"tools", {{"listChanged", false}}}}},
                                       {"serverInfo", {{"name", server_->name()}, {"version", kVersion}}}});
    r.headers.emplace_back(kSessionHeader, *session);
    return r;
  }

  const auto session_id = request.header(kSessionHeader);
  if (!session_id || session_id->empty())
    return error_reply(400, id, kTransportError, "Bad Request: Missing session ID");
  {
    // The lock covers only lookup and time stamp. A session may be removed while its tool runs;
    // the call still finishes, because nothing below touches the table.
    const auto now = limits_.clock();
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(*session_id);
    // The sweep in open_session runs only when a session is opened, so an idle one may still be in
    // the table and has to be caught here.
    if (it != sessions_.end() && now - it->second.last_used >= limits_.idle) {
      sessions_.erase(it);
      it = sessions_.end();
    }
    if (it == sessions_.end()) return error_reply(404, id, kSessionNotFound, "Session not found");
    // The header may be absent. A refused version returns before the time stamp, so it does not
    // extend the session's life.
    if (const auto version = request.header(kVersionHeader); version && !supported_version(*version))
      return error_reply(400, id, kTransportError, "Bad Request: Unsupported protocol version: " + *version);
    it->second.last_used = now;
  }

  // Notifications and responses get no JSON-RPC answer: they renew the session and are
  // acknowledged with an empty 202.
  if (kind != Kind::Request) return {202, {{kSessionHeader, *session_id}}, ""};

  const std::string method = message["method"].get<std::string>();
  HttpResponse r;
  if (method == "ping") {
    r = result_reply(id, ordered_json::object());
  } else if (method == "tools/list") {
    r = result_reply(id, {{"tools", server_->list_tools_handler()}});
  } else if (method == "tools/call") {
    // Both missing and null arguments reach the tool as an empty object.
    const ordered_json arguments = params.value("arguments", ordered_json::object());
    // A malformed call is a JSON-RPC error, whereas a tool that fails gives a normal result with
    // isError true.
    if (!params.contains("name") || !params["name"].is_string())
      r = error_reply(200, id, kInvalidParams, "Invalid params: tools/call needs a text name");
    else if (!arguments.is_object() && !arguments.is_null())
      r = error_reply(200, id, kInvalidParams, "Invalid params: arguments must be an object");
    else {
      ToolAnswer answer = server_->call_tool_handler(params["name"].get<std::string>(),
                                                     arguments.is_null() ? ordered_json::object() : arguments);
      r = result_reply(id, {{"content", std::move(answer.content)}, {"isError", answer.is_error}});
    }
  } else {
    r = error_reply(200, id, kMethodNotFound, "Method not found");
  }
  // Added to errors as well as results, since the session was accepted in both cases.
  r.headers.emplace_back(kSessionHeader, *session_id);
  return r;
}

HttpResponse StreamableHttpSessionManager::remove(const HttpRequest& request) {
  const auto session_id = request.header(kSessionHeader);
  if (!session_id || session_id->empty())
    return error_reply(400, nullptr, kTransportError, "Bad Request: Missing session ID");
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(*session_id);
  // An expired session is erased but answered as unknown, just as post does.
  if (it == sessions_.end() || limits_.clock() - it->second.last_used >= limits_.idle) {
    if (it != sessions_.end()) sessions_.erase(it);
    return error_reply(404, nullptr, kSessionNotFound, "Session not found");
  }
  sessions_.erase(it);
  return {200, {}, ""};
}

}  // namespace vantoria::mcp
