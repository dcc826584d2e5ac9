#pragma once

// A local HTTPS server for tests: a CA and a server certificate (127.0.0.1, localhost) made at
// start, scripted answers per path, and a count of requests. Point a client at base_url() and
// trust the CA through ca_bundle_path() (e.g. VANTORIA_ANPR_CA_BUNDLE).
//
//   vantoria::test_support::HttpsServer server;
//   server.route("/data/v17/g3/a.dat", {.body = "abc"});
//   server.route("/old", {.status = 302, .headers = {{"Location", server.base_url() + "/new"}}});

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vantoria::test_support {

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::string content_type = "application/octet-stream";
  // Send only this many body bytes while announcing the whole length, then close.
  std::optional<std::size_t> cut_after{};
  // Pause this long after the headers, before the body, to test read time-outs.
  std::chrono::milliseconds stall{0};
};

class HttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  HttpsServer();  // starts listening on 127.0.0.1, a free port
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  // PEM file of the CA that signed the server's certificate (removed with the server).
  const std::filesystem::path& ca_bundle_path() const;
  // A folder that lives as long as the server, for the test's own files.
  const std::filesystem::path& work_dir() const;

  // Answers GET (and HEAD, POST) requests for exactly this path (query ignored).
  void route(const std::string& path, ScriptedResponse response);
  void handle(const std::string& path, Handler handler);
  // Requests received for the path (any method, any query).
  int hits(const std::string& path) const;
  // Target (path and query) of every request, in arrival order.
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantoria::test_support
