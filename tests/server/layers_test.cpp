// The guard's helpers and the pretty JSON layer.

#include <gtest/gtest.h>

#include "server/guard.hpp"
#include "server/pretty_json.hpp"

namespace vantoria::server {
namespace {

// One colon outside brackets marks a port, so localhost:8000 becomes localhost, while ::1 and
// a:b:c hold several colons and come back whole. Brackets are removed only as a pair: [::1]:8000
// gives ::1, but the unclosed [::1 is returned as it came.
TEST(GuardHelpers, HostOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"localhost:8000", "localhost"},
                                                                  {"[::1]:8000", "::1"},
                                                                  {"[::1]", "::1"},
                                                                  {"::1", "::1"},
                                                                  {" LocalHost ", "localhost"},
                                                                  {"[::1", "[::1"},
                                                                  {"127.0.0.1", "127.0.0.1"},
                                                                  {"", ""},
                                                                  {"a:b:c", "a:b:c"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(_host_only(in), out) << in;
}

TEST(GuardHelpers, LoopbackBindHost) {
  for (const char* yes : {"127.0.0.1", "localhost", "::1", " LOCALHOST ", "127.0.0.2"}) {
    EXPECT_TRUE(_is_loopback_host(yes)) << yes;
  }
  // The bracketed [::1] is refused here although _host_only would reduce it to ::1: this helper
  // does not strip brackets. An empty host is not loopback either.
  for (const char* no : {"0.0.0.0", "::", "", "[::1]", "192.168.1.10", "localhost.evil"}) {
    EXPECT_FALSE(_is_loopback_host(no)) << no;
  }
}

// The first cookie of the name wins, and the name must match exactly: neither a leading x nor a
// space before the equals sign is accepted. Quotes stay part of the value. A missing cookie gives
// an empty string, so a caller cannot tell it from an empty one.
TEST(GuardHelpers, CookieLookup) {
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"vt_anpr_session=abc", "abc"},
      {"theme=dark; vt_anpr_session=abc", "abc"},
      {"vt_anpr_session=first; vt_anpr_session=second", "first"},
      {"vt_anpr_session =abc", ""},
      {"vt_anpr_session=\"q\"", "\"q\""},
      {"vt_anpr_session", ""},
      {"xvt_anpr_session=abc", ""},
      {"", ""}};
  for (const auto& [header, value] : cases) EXPECT_EQ(_cookie(header, "vt_anpr_session"), value) << header;
}

TEST(GuardHelpers, SameAndSessionValue) {
  EXPECT_TRUE(_same("token", "token"));
  EXPECT_FALSE(_same("token", "tokem"));
  EXPECT_FALSE(_same("token", "token2"));
  // Two empty strings are equal, so this comparison alone would let an empty credential match an
  // empty token. EmptyTokenAuthenticatesNothing checks that the guard still refuses it.
  EXPECT_TRUE(_same("", ""));
  // The value depends only on the token, so it can be computed again and compared instead of being
  // stored. It is 64 lower-case hex digits, and changing the last letter gives another value.
  const auto s = _session_value("abc");
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s, _session_value("abc"));
  EXPECT_NE(s, _session_value("abd"));
}

TEST(GuardHelpers, RefusalBody) {
  const auto r = AccessGuard::_deny(401, "API token required. Run on the server: vt-anpr server token");
  // The body is compared as text, so the space after the colon is part of the contract.
  EXPECT_EQ(r.body, R"({"detail": "API token required. Run on the server: vt-anpr server token"})");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_TRUE(r.headers.empty());
}

TEST(GuardHelpers, EmptyTokenAuthenticatesNothing) {
  AccessGuard guard("0.0.0.0", "", {});
  http::Request req;
  req.method = "GET";
  req.path = "/api/regions";
  // Each of the three places a token can arrive in is present but empty, which would equal the
  // configured empty token if the guard simply compared them.
  req.headers = {{"Authorization", "Bearer "}, {"X-VT-ANPR-Token", ""}, {"Cookie", "vt_anpr_session="}};
  std::optional<http::Response> refusal;
  EXPECT_EQ(guard.admit(req, refusal), AccessGuard::Outcome::Refused);
  EXPECT_EQ(refusal->status, 401);
}

http::Request with_query(const std::string& pretty) {
  http::Request r;
  // An empty argument leaves the parameter out altogether, so the rows with "" in the Layer test
  // exercise the default.
  if (!pretty.empty()) r.query = {{"pretty", pretty}};
  return r;
}

TEST(PrettyJson, Writer) {
  const auto v = http::ordered_json::parse(R"({"b":1,"a":[1,2.5,{}],"e":[],"t":"Zoë 東京","n":null})");
  EXPECT_EQ(pretty_json(v),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.5,\n    {}\n  ],\n  \"e\": [],\n  \"t\": \"Zoë 東京\",\n"
            "  \"n\": null\n}");
  // The byte ff cannot occur in UTF-8; it is replaced by U+FFFD, whose bytes are ef bf bd, where a
  // strict dump would throw.
  EXPECT_EQ(pretty_json(http::ordered_json("bad \xff")), "\"bad \xef\xbf\xbd\"");  // never fails
}

TEST(PrettyJson, Layer) {
  struct Case {
    std::string name, pretty, content_type, body;
    bool streamed;
    std::string want_body, want_type;
  };
  // The value 1.0 must come out as 1.0 and not 1, so reformatting may not change how a number
  // reads.
  const std::string compact = R"({"detail":"Not Found","x":1.0})";
  const std::string indented = "{\n  \"detail\": \"Not Found\",\n  \"x\": 1.0\n}";
  // Only the exact lower-case word false switches indenting off. The charset is dropped just when
  // the body is rewritten: the invalid body "{" keeps both its text and its full content type.
  const std::vector<Case> cases = {
      {"indented by default", "", "application/json", compact, false, indented, "application/json"},
      {"pretty=false untouched", "false", "application/json", compact, false, compact, "application/json"},
      {"pretty=False still indented", "False", "application/json", compact, false, indented, "application/json"},
      {"charset dropped", "", "application/json; charset=utf-8", compact, false, indented, "application/json"},
      {"other media untouched", "", "text/html", compact, false, compact, "text/html"},
      {"invalid JSON untouched", "", "application/json; charset=utf-8", "{", false, "{",
       "application/json; charset=utf-8"},
      {"empty body untouched", "", "application/json", "", false, "", "application/json"},
      {"streamed untouched", "", "application/json", "", true, "", "application/json"},
  };
  for (const auto& c : cases) {
    http::Response r;
    r.content_type = c.content_type;
    r.body = c.body;
    // The repeated set-cookie name would shrink to one entry if the headers were rebuilt through a
    // map with unique keys, and the count of 3 below would then fail.
    r.headers = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"access-control-allow-origin", "x"}};
    if (c.streamed) r.stream = [] { return std::string(); };
    apply_pretty(with_query(c.pretty), r);
    EXPECT_EQ(r.body, c.want_body) << c.name;
    EXPECT_EQ(r.content_type, c.want_type) << c.name;
    EXPECT_EQ(r.headers.size(), 3u) << c.name;
  }
}

}  // namespace
}  // namespace vantoria::server
