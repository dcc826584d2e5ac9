#pragma once
// The server's own small HTTP interface: request, response, streamed response and the
// application entry. The HTTP library stays behind it (http_server.cpp); routes never see it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantoria::server::http {

using ordered_json = nlohmann::ordered_json;

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body: a file when filename is set, else a form field.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

struct Request {
  std::string method;                                      // as sent ("GET", "POST", ...)
  std::string path;                                        // percent-decoded, without the query
  std::string query_string;                                // raw, after "?"
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::vector<Header> headers;                             // in arrival order, names as sent
  std::string peer;         // the connection's address (IPv4-mapped IPv6 given as IPv4), never a header
  std::string body;         // raw body, unless it was multipart
  std::vector<Part> parts;  // multipart/form-data parts, in order

  bool authed = false;                                 // the access guard's decision
  ordered_json params = ordered_json::object();        // validated route parameters by name
  std::vector<std::string> path_values;                // the route's path segments that matched {..}
  int socket_fd = -1;                                  // the connection's socket, only for peer_closed()
  const std::atomic<bool>* server_stopping = nullptr;  // the flag of the server that took it

  // Whether the client has closed its side (a streamed body's producer asks between pieces).
  bool peer_closed() const;
  // True once the server that took this request is stopping: a streamed body should end.
  bool stopping() const { return server_stopping != nullptr && server_stopping->load(); }

  // Last occurrence of the header, name compared without case; empty when absent.
  std::string header(std::string_view name) const;
  std::optional<std::string> find_header(std::string_view name) const;
  // Last value of the query parameter.
  std::optional<std::string> query_value(std::string_view name) const;
  // Files (parts with a filename) and fields by name, in order.
  std::vector<const Part*> files(std::string_view name) const;
  const Part* field(std::string_view name) const;
};

// Produces the next piece of a streamed body; an empty piece ends it. It runs on one of the
// server's request threads while the connection waits, so it may block, but it should come back
// within a few seconds (with a keep-alive piece if need be) so a client that left and a stopping
// server are noticed. It is destroyed when the connection ends, so what it captures is released
// then.
using BodyProducer = std::function<std::string()>;

struct Response {
  int status = 200;
  std::string content_type;     // empty: no Content-Type header
  std::vector<Header> headers;  // every other header; Content-Length is the server's
  std::string body;
  BodyProducer stream;  // when set, the body is streamed from it and `body` is unused

  bool streamed() const { return static_cast<bool>(stream); }
};

// Compact JSON as the framework writes answers (",", ":" separators, non-ASCII kept).
Response json(int status, const ordered_json& value);
Response json(const ordered_json& value);
// {"detail": detail} with the given status.
Response error(int status, const std::string& detail);
Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");

// Thrown by handlers: answered as {"detail": detail} with the status.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail);
  int status() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  int status_;
  std::string detail_;
};

// What the server calls for every request. on_headers runs before any body byte is read and
// may answer at once (the body is then never read); it also sets the body limit. on_request
// runs when the body is in. An exception from either is answered 500 by the server.
class Application {
 public:
  virtual ~Application() = default;
  virtual std::optional<Response> on_headers(Request& request, std::size_t& body_limit) = 0;
  virtual Response on_request(Request& request) = 0;
  // The answer to a body over the limit.
  virtual Response too_large(const Request& request) {
    (void)request;
    return error(413, "Request body too large");
  }
};

struct Limits {
  // Connections only cost a socket and their buffer: requests run on a bounded set of threads.
  unsigned connection_limit = 512;
  unsigned per_address_limit = 64;                         // an IPv4 address, or an IPv6 /64
  unsigned loopback_reserve = 32;                          // slots only loopback peers may take, so the owner gets in
  unsigned request_threads = 128;                          // handlers and stream producers running at once; more wait
  unsigned io_threads = 4;                                 // the library's threads reading requests and writing answers
  std::size_t connection_memory = std::size_t{64} * 1024;  // request line and headers must fit
  unsigned idle_timeout_seconds = 30;                      // a connection silent this long is closed
  unsigned header_deadline_seconds = 30;                   // request line and headers must arrive within it
  unsigned body_deadline_seconds = 120;                    // and the body within this after them
  std::size_t max_body = std::size_t{32} * 1024 * 1024;
};

// A listening HTTP/1.1 server. start() binds (no SO_REUSEPORT: a port in use fails) and
// serves: the library's few threads read requests and write answers, and each complete request
// runs on a bounded set of request threads while its connection waits. stop() closes the socket,
// lets running requests finish and ends every connection.
class Server {
 public:
  Server(Application& app, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // host: an IPv4 or IPv6 literal or a name resolved to its first address. Throws OSError
  // with a one-line reason when the address cannot be bound.
  void start(const std::string& host, int port);
  void stop();
  int port() const noexcept;

  struct Impl;  // the library's side

 private:
  Impl* impl_;
};

// Binds host:port as Server::start() would and lets go at once, so that a port in use fails
// before a slow start-up; throws the same OSError.
void check_bindable(const std::string& host, int port);

// Whether the peer of a connection's socket has closed its side (or the socket failed);
// false for -1. Never blocks, never consumes bytes.
bool peer_closed(int socket_fd) noexcept;

// Long-lived streamed answers (live events, MCP streams) share this many of the request
// threads, so they can never hold all of them.
inline constexpr int kMaxLiveStreams = 64;
// A place among them, held for as long as the returned handle lives (capture it in the
// BodyProducer); null when every place is taken (answer 503 then).
std::shared_ptr<void> acquire_live_stream();

}  // namespace vantoria::server::http
