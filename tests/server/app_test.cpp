// The application behind the real HTTP server: a failing handler's 500, HTTP errors and a
// streamed body, over a loopback socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "server/app.hpp"
#include "server/http.hpp"

namespace vantoria::server {
namespace {

namespace fs = std::filesystem;

std::string exchange(int port, const std::string& request_text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request_text.data(), request_text.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

class AppServer : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vt-server-test-" + std::to_string(::getpid()));
    setenv("VANTORIA_ANPR_HOME", home_.c_str(), 1);
    ordered_json config = {{"server", {{"host", "127.0.0.1"}, {"port", 0}, {"threads", 1}}},
                           {"models", {{"detector_version", "v17"}, {"ocr_version", "v17"}}},
                           {"storage", ordered_json::object()}};
    app_ = create_app(config);
    Route boom;
    boom.method = "GET";
    boom.path = "/test/boom";
    boom.handler = [](http::Request&) -> http::Response { throw std::logic_error("secret internals /etc/x"); };
    app_->add_route(boom);
    Route teapot = boom;
    teapot.path = "/test/teapot";
    teapot.handler = [](http::Request&) -> http::Response { throw http::HttpError(418, "Short and stout"); };
    app_->add_route(teapot);
    Route stream = boom;
    stream.path = "/test/stream";
    stream.handler = [](http::Request&) {
      http::Response r;
      r.content_type = "text/event-stream";
      auto left = std::make_shared<int>(3);
      r.stream = [left] { return (*left)-- > 0 ? std::string("data: tick\n\n") : std::string(); };
      return r;
    };
    app_->add_route(stream);
    Route parts = boom;
    parts.method = "POST";
    parts.path = "/test/parts";
    parts.handler = [](http::Request& request) {
      ordered_json out = ordered_json::array();
      for (const auto& p : request.parts) {
        out.push_back(
            {p.name, p.filename ? ordered_json(*p.filename) : ordered_json(), p.data.size(), p.data.substr(0, 8)});
      }
      return http::json(out);
    };
    app_->add_route(parts);
    server_ = std::make_unique<http::Server>(*app_);
    server_->start("127.0.0.1", 0);
  }
  void TearDown() override {
    server_->stop();
    server_.reset();
    app_.reset();
    fs::remove_all(home_);
    unsetenv("VANTORIA_ANPR_HOME");
  }
  std::string get(const std::string& path) {
    return exchange(server_->port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }

  fs::path home_;
  std::unique_ptr<App> app_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(AppServer, FailingHandlerGives500WithoutInternals) {
  const auto reply = get("/test/boom");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"detail\":\"Internal Server Error\"}")) << reply;
  EXPECT_EQ(reply.find("secret"), std::string::npos);
  EXPECT_EQ(get("/api/health").substr(0, 15), "HTTP/1.1 200 OK");  // the server goes on
}

TEST_F(AppServer, HttpErrorAndStreamedBody) {
  const auto teapot = get("/test/teapot?pretty=false");
  EXPECT_TRUE(teapot.starts_with("HTTP/1.1 418 ")) << teapot;
  EXPECT_TRUE(teapot.ends_with("{\"detail\":\"Short and stout\"}")) << teapot;

  const auto stream = get("/test/stream");
  EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos) << stream;
  std::size_t ticks = 0;
  for (auto at = stream.find("data: tick"); at != std::string::npos; at = stream.find("data: tick", at + 1)) ++ticks;
  EXPECT_EQ(ticks, 3u);
}

TEST_F(AppServer, MultipartPartsInOrder) {
  const std::string big(200000, '\r');  // larger than one read, full of line ends
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"images\"; filename=\"a.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      big +
      "\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"images\"; filename=\"b.jpg\"\r\n\r\nsecond\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"region\"\r\n\r\nkorea\r\n--XyZ--\r\n";
  const auto reply = exchange(server_->port(),
                              "POST /test/parts?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto json_at = reply.find("\r\n\r\n");
  ASSERT_NE(json_at, std::string::npos) << reply;
  EXPECT_EQ(ordered_json::parse(reply.substr(json_at + 4)),
            ordered_json::parse(R"([["images","a.jpg",200000,"\r\r\r\r\r\r\r\r"],)"
                                R"(["images","b.jpg",6,"second"],["region",null,5,"korea"]])"));
}

}  // namespace
}  // namespace vantoria::server
