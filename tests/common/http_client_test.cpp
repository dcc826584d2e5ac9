/*
 * Runs the HTTP client against a local HTTPS server and checks what a caller can rely on:
 * piecewise bodies, redirect rules, time-outs, certificate checks and error kinds. Each fixture
 * test sets up routes on its own server, builds a request with get, changes the fields under test
 * and calls http::perform, directly or through kind_of when a failure is expected. A failed
 * exchange comes out as an HttpError with a kind, while an exception thrown by a callback keeps
 * its own type. The last test needs no server.
 */
#include <gtest/gtest.h>

#include <httplib.h>
#include <fstream>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "support/https_server.hpp"

namespace fs = std::filesystem;
using namespace vantoria;
using http::HttpError;
using test_support::HttpsServer;

namespace {

class HttpClient : public ::testing::Test {
 protected:
  HttpsServer server;

  // Names the test server's CA bundle as an extra root; without it the TLS check fails, as
  // StatusesAndRefusals shows.
  http::Request get(const std::string& path) const {
    http::Request r;
    r.url = server.base_url() + path;
    r.extra_ca_bundle = server.ca_bundle_path().string();
    return r;
  }

  static HttpError::Kind kind_of(const http::Request& r) {
    try {
      http::perform(r);
    } catch (const HttpError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no error";
    // Reached only after the failure has been recorded; the value just completes the function.
    return HttpError::Kind::Setup;
  }
};

TEST_F(HttpClient, StreamsTheBodyInWholePieces) {
  std::string body(10000, 'a');
  server.route("/b", {.headers = {{"X-Tag", "t1"}}, .body = body});
  auto r = get("/b");
  std::vector<std::size_t> pieces;
  long opened_with = 0;
  r.on_open = [&](const http::Response& resp) {
    opened_with = resp.status;
    // on_open has to run before the first piece, so nothing may have been collected yet.
    EXPECT_TRUE(pieces.empty());
  };
  r.on_body = [&](std::string_view piece) {
    pieces.push_back(piece.size());
    return true;
  };
  r.body_piece_size = 4096;
  auto result = http::perform(r);
  EXPECT_EQ(opened_with, 200);
  // 10000 bytes in pieces of 4096 give two full ones and a rest of 10000 - 8192 = 1808, however
  // the network split them.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_EQ(result.response.header("x-tag"), "t1");
  EXPECT_FALSE(result.stopped);

  // The request is used again with the same on_open, which expects an empty list.
  pieces.clear();
  r.on_body = [&](std::string_view) { return false; };
  // A callback that returns false ends the transfer without an exception; the stopped flag tells
  // the caller.
  EXPECT_TRUE(http::perform(r).stopped);
}

TEST_F(HttpClient, RedirectHookSeesAbsoluteAddressesAndMayRefuse) {
  server.route("/a", {.status = 301, .headers = {{"Location", "/b?q=1"}}});
  server.route("/b", {.body = "done"});
  auto r = get("/a");
  std::vector<std::string> seen;
  r.on_redirect = [&](const std::string& url, std::string&) {
    seen.push_back(url);
    return true;
  };
  auto result = http::perform(r);
  EXPECT_EQ(result.body, "done");
  // The relative Location has been resolved against the server's address, query included, before
  // the hook sees it.
  EXPECT_EQ(seen, (std::vector<std::string>{server.base_url() + "/b?q=1"}));
  EXPECT_EQ(result.response.url, server.base_url() + "/b?q=1");

  r.on_redirect = [](const std::string&, std::string& reason) {
    // The text put in reason becomes the exception's message.
    reason = "not there";
    return false;
  };
  try {
    http::perform(r);
    ADD_FAILURE();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::RedirectRefused);
    EXPECT_STREQ(e.what(), "not there");
  }
}

TEST_F(HttpClient, PostAfterSeeOtherContinuesAsGet) {
  server.route("/post", {.status = 303, .headers = {{"Location", "/result"}}});
  std::string method_seen;
  server.handle("/result", [&](const httplib::Request& req, httplib::Response& res) {
    method_seen = req.method;
    res.set_content("ok", "text/plain");
  });
  auto r = get("/post");
  r.method = "POST";
  r.body = "{}";
  r.headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(http::perform(r).body, "ok");
  // HTTP's 303 means the result is fetched with GET, so the method must change on the second
  // request.
  EXPECT_EQ(method_seen, "GET");
}

TEST_F(HttpClient, SilenceAfterAnUploadEndsInTheReadTimeOut) {
  // The body would come three seconds after the headers; a one-second read time-out must end
  // the exchange first, even though a body has just gone up.
  server.route("/slow", {.body = "late", .stall = std::chrono::seconds(3)});
  auto r = get("/slow");
  r.method = "POST";
  r.body = std::string(4096, 'x');
  r.read_timeout = std::chrono::seconds(1);
  EXPECT_EQ(kind_of(r), HttpError::Kind::Timeout);
}

TEST_F(HttpClient, CredentialsAreNotSentToAnotherOrigin) {
  std::vector<std::string> seen;
  server.handle("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen.push_back(req.get_header_value("Authorization") + "|" + req.get_header_value("X-Other"));
    res.set_content("ok", "text/plain");
  });
  const std::string port = std::to_string(server.port());
  server.route("/same", {.status = 302, .headers = {{"Location", "/echo"}}});
  // Same server and port under the host name localhost: a different name alone makes another
  // origin.
  server.route("/other", {.status = 302, .headers = {{"Location", "https://localhost:" + port + "/echo"}}});
  for (const char* path : {"/same", "/other"}) {
    auto r = get(path);
    r.headers = {{"Authorization", "Bearer t"}, {"X-Other", "kept"}};
    http::perform(r);
  }
  // Authorization is dropped on the way to the other origin, which leaves the part before the bar
  // empty; the ordinary header goes along both times.
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer t|kept", "|kept"}));
}

TEST_F(HttpClient, StatusesAndRefusals) {
  server.route("/missing", {.status = 404, .body = "nope"});
  auto r = get("/missing");
  EXPECT_EQ(kind_of(r), HttpError::Kind::Status);
  r.fail_on_error_status = false;
  auto result = http::perform(r);
  EXPECT_EQ(result.response.status, 404);
  EXPECT_EQ(result.body, "nope");

  // Plain HTTP is refused before any connection; so is a redirect that leaves HTTPS.
  http::Request plain = get("/missing");
  plain.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/missing";
  EXPECT_EQ(kind_of(plain), HttpError::Kind::Protocol);
  server.route("/down", {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/"}}});
  EXPECT_EQ(kind_of(get("/down")), HttpError::Kind::RedirectRefused);

  // Only the system's roots: the test CA is unknown. A bundle that cannot be read is ignored.
  auto untrusted = get("/missing");
  untrusted.extra_ca_bundle = "";
  EXPECT_EQ(kind_of(untrusted), HttpError::Kind::Tls);
  untrusted.extra_ca_bundle = (server.work_dir() / "no-such.pem").string();
  EXPECT_EQ(kind_of(untrusted), HttpError::Kind::Tls);
}

TEST_F(HttpClient, CallbackExceptionsPassUnchanged) {
  server.route("/b", {.body = "x"});
  auto r = get("/b");
  // The spelled-out bool is needed: a lambda that only throws would otherwise return void and not
  // fit on_body.
  r.on_body = [](std::string_view) -> bool { throw std::logic_error("mine"); };
  EXPECT_THROW(http::perform(r), std::logic_error);
}

}  // namespace

TEST(HttpErrorKind, IsARuntimeErrorOfTheProjectsKinds) {
  try {
    throw HttpError(HttpError::Kind::Status, "HTTP 503", 503);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Runtime);
    EXPECT_EQ(describe_exception(e), "RuntimeError: HTTP 503");
  }
}
