/*
 * Serves the dashboard and the sign-in that leads to it. The login page's script posts the token
 * from its link to login, which compares it with the server's token and answers with a session
 * cookie; dashboard then shows either the page or a hint on how to sign in. The HTML comes from a
 * template found through page_module_dir, with a built-in text when there is none.
 */
#include "server/page_routes.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "server/guard.hpp"
#include "server/state.hpp"

#ifndef VT_SOURCE_DIR
// Without a source directory from the build, the empty text makes page_module_dir skip the source
// tree.
#define VT_SOURCE_DIR ""
#endif

namespace vantoria::server {

namespace fs = std::filesystem;

namespace {

const std::string kHtml = "text/html; charset=utf-8";
constexpr int kSessionMaxAge = 2592000;  // 30 days

// The token travels in the fragment, which the browser never sends; the script drops it from
// the address bar and the history before anything else.
const std::string kLoginPage = R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Vantoria ANPR</title></head>
<body style="font-family:sans-serif;padding:2em">
<p id="m">Signing in...</p>
<script>
const t = new URLSearchParams(location.hash.slice(1)).get("t") || "";
history.replaceState(null, "", location.pathname);
fetch("/api/login", {
  method: "POST",
  headers: {"Content-Type": "application/json", "X-VT-ANPR": "1"},
  body: JSON.stringify({token: t}),
}).then((r) => {
  if (r.ok) location.replace("/");
  else document.getElementById("m").textContent = "Sign-in failed. On the server run: vt-anpr server token";
});
</script>
</body>
</html>
)";

const std::string kSignInHint = R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Vantoria ANPR</title></head>
<body style="font-family:sans-serif;padding:2em">
<h2>Vantoria ANPR Server</h2>
<p>This server is reachable from the network, so the dashboard needs a sign-in link.</p>
<p>On the server, run <code>vt-anpr server token</code> and open the link it prints.</p>
</body>
</html>
)";

const std::string kDashboardFallback =
    "<h1>Vantoria ANPR Server</h1><p>Dashboard template not found. API available at <a href='/docs'>/docs</a></p>";

// The "token" member as Python's str() gives it; a body that is not an object has none.
std::string token_of(const std::string& body) {
  json::ordered_json value;
  try {
    value = json::loads(body);
  } catch (const std::exception&) {
    return "";
  }
  if (!value.is_object()) return "";
  const auto it = value.find("token");
  if (it == value.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // From here on JSON and Python spell values differently: null gives "None" and true gives
  // "True", where the dump at the end would write them in lower case. Integers such as 5 reach
  // that dump and give "5".
  if (it->is_null()) return "None";
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  if (it->is_number_float()) return pycompat::float_repr(it->get<double>());
  return json::dumps(*it);
}

http::Response login_page(ServerContext&, http::Request&) { return http::text(200, kLoginPage, kHtml); }

http::Response login(ServerContext& ctx, http::Request& request) {
  const std::string token = token_of(request.body);
  // The login page's script sends this header; a plain HTML form cannot set one.
  const bool header_ok = request.header("x-vt-anpr") == "1";
  // Both checks always run, so the answer's timing does not tell which one failed.
  const bool token_ok = _same(token, ctx.state.api_token.get());
  if (!header_ok || !token_ok) return http::error(401, "Sign-in failed");
  http::Response response = http::json(200, {{"success", true}});
  // HttpOnly keeps page scripts from reading the cookie, and SameSite=strict keeps the browser
  // from sending it with requests that come from other sites.
  response.headers.push_back(
      {"Set-Cookie", std::string(kSessionCookie) + "=" + _session_value(ctx.state.api_token.get()) +
                         "; HttpOnly; Max-Age=" + std::to_string(kSessionMaxAge) + "; Path=/; SameSite=strict"});
  return response;
}

http::Response dashboard(ServerContext&, http::Request& request) {
  // The hint goes out with status 200, so a visitor who is not signed in gets a readable page and
  // not an error.
  if (!_is_authed(request)) return http::text(200, kSignInHint, kHtml);
  return http::text(200, dashboard_html(page_module_dir()), kHtml);
}

}  // namespace

std::vector<Route> page_routes(ServerContext& ctx) {
  const std::string html = "text/html";
  return {
      {"GET", "/login", "login_page", with(ctx, login_page), {}, "", true, {}, html},
      {"POST", "/api/login", "login", with(ctx, login), {}, "", true, {request_param()}},
      {"GET", "/", "dashboard", with(ctx, dashboard), {}, "", false, {request_param()}, html},
  };
}

fs::path page_module_dir() {
  // Worked out once, at the first call, and kept for the life of the process; a directory
  // installed later is not noticed.
  static const fs::path dir = [] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      // Goes up from the program's own directory: /opt/x/bin/app leads to
      // /opt/x/share/vantoria_anpr.
      fs::path installed = exe.parent_path().parent_path() / "share" / "vantoria_anpr";
      if (fs::is_directory(installed, ec)) return installed;
    }
    // Reached when the link cannot be read or the installed directory does not exist. An empty
    // path makes dashboard_html use its built-in text.
    return *VT_SOURCE_DIR != '\0' ? fs::path(VT_SOURCE_DIR) / "src" : fs::path();
  }();
  return dir;
}

std::string dashboard_html(const fs::path& module_dir) {
  if (module_dir.empty()) return kDashboardFallback;
  // Tried in order, and the first file that opens wins; one that is missing or cannot be opened
  // just moves the search on.
  for (const fs::path& relative :
       {fs::path("server") / "templates" / "dashboard.html", fs::path("templates") / "dashboard.html"}) {
    std::error_code ec;
    if (!fs::is_regular_file(module_dir / relative, ec)) continue;
    // Read again at each call, so a changed template shows at the next request without a restart.
    std::ifstream in(module_dir / relative, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return kDashboardFallback;
}

}  // namespace vantoria::server
