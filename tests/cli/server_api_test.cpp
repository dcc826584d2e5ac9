// The server client's pieces that a black-box run cannot pin down: the multipart body byte for
// byte, the base address and which hosts count as this machine.

#include <gtest/gtest.h>

#include <regex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/commands.hpp"
#include "cli/server_api.hpp"
#include "common/http_client.hpp"

namespace vantoria::cli {
namespace {

TEST(MultipartBody, FilesThenFieldsThenClosingLine) {
  // The data holds what looks like a closing line, and a zero byte. The explicit length keeps the
  // string from ending at the zero byte, and the expected body carries the data through unchanged,
  // with no escaping.
  const std::string jpeg("\xFF\xD8\r\n--B--\r\n\x00\xFF", 12);
  const std::vector<UploadFile> files{{"image", "car.jpg", jpeg, "image/jpeg"}};
  const FormFields fields{{"region", "korea"}, {"limit", 3}};
  const std::string expected = std::string("--B\r\n") +
                               "Content-Disposition: form-data; name=\"image\"; filename=\"car.jpg\"\r\n" +
                               "Content-Type: image/jpeg\r\n\r\n" + jpeg + "\r\n" +
                               "--B\r\nContent-Disposition: form-data; name=\"region\"\r\n\r\nkorea\r\n" +
                               "--B\r\nContent-Disposition: form-data; name=\"limit\"\r\n\r\n3\r\n" + "--B--\r\n";
  EXPECT_EQ(multipart_body("B", files, fields), expected);
  // Without fields the closing line follows the last file directly.
  EXPECT_EQ(multipart_body("B", files, FormFields::object()),
            "--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"car.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n\r\n" +
                jpeg + "\r\n--B--\r\n");
}

TEST(MultipartBody, QuotesAndLineBreaksInNamesCannotAddParts) {
  // Quotes, carriage returns and line feeds in names become %22, %0D and %0A, so a name cannot end
  // its header line early.
  const std::vector<UploadFile> files{{"im\"age", "we\"ird\r\nContent-Type: x.jpg", "x", "image/jpeg"}};
  const std::string body = multipart_body("B", files, FormFields{{"a\nb", "v"}});
  EXPECT_NE(body.find("name=\"im%22age\"; filename=\"we%22ird%0D%0AContent-Type: x.jpg\"\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"a%0Ab\"\r\n"), std::string::npos);
  // In the escaped form a quote follows x.jpg; a line break there would mean that the name had
  // made a header of its own.
  EXPECT_EQ(body.find("Content-Type: x.jpg\r\n"), std::string::npos);
}

TEST(MultipartBody, BoundaryIsRandom) {
  const std::string a = new_boundary(), b = new_boundary();
  // regex_match covers the whole string: the prefix and exactly 32 lowercase hex digits, with
  // nothing after them.
  EXPECT_TRUE(std::regex_match(a, std::regex("----Boundary[0-9a-f]{32}")));
  EXPECT_NE(a, b);
}

TEST(ServerBaseUrl, DefaultsAndBrackets) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::string url;
  };
  // An empty host and port 0 count as not given, and each falls back on its own. An IPv6 address
  // is put in brackets so that its colons stay apart from the port's.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "http://127.0.0.1:8000"},
      {"", 0, "http://127.0.0.1:8000"},
      {"box.lan", 8001, "http://box.lan:8001"},
      {"::1", 9000, "http://[::1]:9000"},
      {std::nullopt, 8001, "http://127.0.0.1:8001"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_base_url(c.host, c.port), c.url);
}

TEST(ThisMachine, OnlyLoopbackAndWildcards) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1", "0.0.0.0", "::"})
    EXPECT_TRUE(is_this_machine(host)) << host;
  for (const char* host :
       {"ip6-localhost", "localhost.evil.example", "128.0.0.1", "10.0.0.1", "::2", "", "127.0.0.1.nip.io"})
    EXPECT_FALSE(is_this_machine(host)) << host;
}

// A loopback listener that never accepts. With `fill`, its queue is full, so a further connection
// is never made; without, connections are made and never answered.
struct SilentListener {
  int fd = -1;
  int port = 0;
  std::vector<int> queued;
  explicit SilentListener(bool fill) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is 0, so the system picks a free one and getsockname reads it back. If bind
    // or listen fails, `port` stays 0, which the test checks before use.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 0) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Non-blocking sockets let connect return at once when the queue is full; blocking ones would
    // hang the constructor. They stay open until the destructor runs.
    for (int i = 0; fill && i < 3; ++i) {
      queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      ::connect(queued.back(), reinterpret_cast<sockaddr*>(&a), len);
    }
  }
  ~SilentListener() {
    for (int q : queued) ::close(q);
    ::close(fd);
  }
};

TEST(TestApiFailures, ConnectTimeOutAndSilentReplyAreTold) {
  struct Case {
    bool fill;
    std::string line_start;
  };
  // A connection that is never made: the fixed text; a reply that never comes: the time-out's own.
  const Case cases[] = {{true, "Error: Request timed out"}, {false, "Error: "}};
  // Without `fill`, the kernel completes the connection though accept is never called, so the
  // request goes out and the one-second read limit ends it. With `fill`, the connect limit does.
  for (const auto& c : cases) {
    SilentListener listener(c.fill);
    ASSERT_NE(listener.port, 0);
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(listener.port) + "/";
    request.https_only = false;
    request.body = "x";
    request.connect_timeout = std::chrono::seconds(1);
    request.read_timeout = std::chrono::seconds(1);
    try {
      http::perform(request);
      ADD_FAILURE() << "no failure";
    } catch (const http::HttpError& e) {
      const std::string line = test_api_failure_line(e);
      EXPECT_EQ(line.rfind(c.line_start, 0), 0u) << line;
      if (!c.fill) {
        EXPECT_NE(line, "Error: Request timed out");
        EXPECT_EQ(e.kind(), http::HttpError::Kind::Timeout) << line;
      } else {
        EXPECT_EQ(line, c.line_start);
      }
    }
  }
}

}  // namespace
}  // namespace vantoria::cli
