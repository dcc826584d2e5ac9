// The server commands that read the local token and logs or talk to a running server.

#include <glob.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/server_api.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/pycompat.hpp"
#include "config/api_token.hpp"
#include "config/paths.hpp"
#include "config/server_config.hpp"

namespace vantoria::cli {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Python's str() of a JSON value.
std::string plain(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : json::python_repr(v); }

// The fallback stands in for an absent key only. A key that is there with null gives null, which
// callers have to handle themselves, as cmd_server_health does for health_check.
ordered_json key_or(const ordered_json& object, const char* key, const ordered_json& fallback) {
  const auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// Booleans need their own case because the JSON library does not count them as numbers. Text such
// as "5" is refused, and `what` names the offending key in the message.
double number(const ordered_json& v, const char* what) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_number()) throw TypeError(std::string(what) + " is not a number");
  return v.get<double>();
}

// The text is rounded, not cut, to the given decimals: 1.257 with 2 gives "1.26". snprintf keeps
// within the buffer, so at most 63 characters come back.
std::string fixed(double x, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, x);
  return text;
}

// server_api accepts any JSON, a list or a bare string included, so each caller passes the answer
// through here before looking up keys. detect_one uses it for the single plates too.
ordered_json as_map(ordered_json answer) {
  if (!answer.is_object()) throw TypeError("the server's answer is not a JSON object");
  return answer;
}

// Text with every byte that is not UTF-8 shown as U+FFFD.
std::string valid_utf8(const std::string& bytes) {
  // The replacement is done by a round trip: dumps swaps the bad bytes while writing JSON text,
  // and loads turns that text back into a plain string.
  json::DumpsOptions options;
  options.ensure_ascii = false;
  options.replace_invalid = true;
  return json::loads(json::dumps(ordered_json(bytes), options)).get<std::string>();
}

// LF, CR and CRLF each end a line, and a break at the very end adds no empty line: "a\r\nb\n"
// gives "a" and "b". Empty lines in between are kept.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    // Steps over the LF of a CRLF pair, which would otherwise count as a second, empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// The last `count` lines (all for 0 or below), reading only as much of the file's end as they need.
std::vector<std::string> last_lines(const fs::path& path, std::int64_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("cannot read " + path.string());
  in.seekg(0, std::ios::end);
  // The size is taken once and the reading goes backwards from it, so lines the server appends
  // meanwhile are not shown.
  const std::int64_t size = in.tellg();
  constexpr std::int64_t kChunk = std::int64_t{64} * 1024;
  std::string tail;
  std::int64_t from = size;
  std::int64_t breaks = 0;
  // One break more than `count` is needed because the first line read may be cut. In a file with
  // LF endings and count 2, three breaks give at least three lines; dropping the first still
  // leaves two whole ones.
  while (from > 0 && (count <= 0 || breaks <= count)) {
    const std::int64_t take = std::min(kChunk, from);
    from -= take;
    std::string chunk(static_cast<std::size_t>(take), '\0');
    in.seekg(from);
    if (!in.read(chunk.data(), take)) throw OSError("cannot read " + path.string());
    for (char c : chunk) breaks += (c == '\n' || c == '\r');
    // Chunks are read from the end of the file towards its start, so each goes in front of what is
    // already there.
    tail.insert(0, chunk);
  }
  auto lines = split_lines(tail);
  if (from > 0 && !lines.empty()) lines.erase(lines.begin());  // begins mid-line
  // A 64 KiB chunk usually holds far more lines than were asked for, so the surplus at the front
  // goes.
  if (count > 0 && static_cast<std::int64_t>(lines.size()) > count) lines.erase(lines.begin(), lines.end() - count);
  return lines;
}

// A StatusFailure proves that the server answered, so its own words are shown without the address.
// Callers catch std::exception, which is why the kind has to be found from the object itself.
void report_failure(const std::string& base, const std::exception& e) {
  if (const auto* refused = dynamic_cast<const StatusFailure*>(&e))
    print_line("Error: " + refused->summary());
  else
    print_line("Error: Could not reach server at " + base + " (" + error_text(e) + ")");
}

// Patterns are expanded one by one in the order given, and nothing removes duplicates: a file
// matched by two patterns is listed, and later sent, twice.
std::vector<std::string> expand(const std::vector<std::string>& patterns) {
  std::vector<std::string> paths;
  for (const auto& pattern : patterns) {
    glob_t found{};
    // No sorting (the listing's order), no backslash escapes, dot names only for dot patterns.
    const int rc = ::glob(pattern.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &found);
    if (rc == 0)
      for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    // The matches were copied into strings above, so the list can be released before the result is
    // used.
    globfree(&found);
    if (rc == 0) continue;
    std::error_code ec;
    // A real file name can fail as a pattern: "car[1].jpg" matches only "car1.jpg", so the literal
    // name is tried next. symlink_status looks at the link itself, so a dangling link passes here
    // and fails later, when the file is read.
    if (fs::exists(fs::symlink_status(pattern, ec)))
      paths.push_back(pattern);
    else
      print_line("Warning: " + pattern + " not found, skipping");
  }
  return paths;
}

std::string read_bytes(const fs::path& path) {
  std::error_code ec;
  // A folder opens as a stream on Linux, and only the read then fails with a library text.
  if (fs::is_directory(path, ec)) files::throw_os_error(EISDIR, path);
  std::ifstream in(path, std::ios::binary);
  if (!in) files::throw_os_error(ENOENT, path);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) files::throw_os_error(EIO, path);
  return bytes;
}

// Prints the result or the error for one picture. Standard exceptions from reading, sending or
// decoding end here as a line under the file's name, so cmd_server_detect goes on with the next
// path.
void detect_one(const std::string& url, const std::string& path, const std::string& region) {
  const std::string name = fs::path(path).filename().string();
  static const std::set<std::string> kAllowed{".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"};
  const std::string extension = pycompat::lower(fs::path(path).extension().string());
  // Decided by the extension alone, in lower case, before the file is opened: "A.JPG" passes, and
  // a name without an extension is skipped.
  if (!kAllowed.count(extension)) {
    print_line("Skipping " + name + ": unsupported format");
    return;
  }
  try {
    ServerRequest request;
    request.url = url;
    request.files.push_back({"image", name, read_bytes(path), "image/jpeg"});
    request.data = ordered_json::object();
    // An empty region means none was given. The field is then left out, and the choice stays with
    // the server.
    if (!region.empty()) request.data["region"] = region;
    const auto answer = as_map(server_api(request));
    // A recognition that failed is answered with status 200: its error is not "no plates".
    if (const auto error = key_or(answer, "error", nullptr);
        key_or(answer, "success", true) == false && json::truthy(error)) {
      print_line("  " + name + ": Error - " + plain(error));
      return;
    }
    const auto plates = key_or(answer, "results", ordered_json::array());
    const double elapsed = number(key_or(answer, "processing_sec", 0), "processing_sec");
    if (!plates.is_array()) throw TypeError("results is not a list");
    if (plates.empty()) {
      print_line("  " + name + ": (no plates)  [" + fixed(elapsed, 2) + "s]");
      return;
    }
    // Lines are gathered first and printed only once all plates have been read. A malformed later
    // plate throws, and then the error line alone appears instead of half a list.
    std::vector<std::string> lines{"  " + name + ": " + std::to_string(plates.size()) + " plate(s)  [" +
                                   fixed(elapsed, 2) + "s]"};
    for (const auto& plate : plates) {
      const auto p = as_map(plate);
      std::string vehicle;
      // Missing, null and other falsy values all come back as empty text, so one test covers them
      // below.
      auto present = [&](const char* key) {
        const auto v = key_or(p, key, nullptr);
        return json::truthy(v) ? plain(v) : std::string();
      };
      // Colour and model are shown only when there is a make. With "red", "A" and "B" the text
      // becomes " red A B", and the extra space below sets it two spaces off from the confidence.
      if (!present("mmc_make").empty())
        for (const char* key : {"mmc_color", "mmc_make", "mmc_model"})
          if (const auto text = present(key); !text.empty()) vehicle += " " + text;
      if (!vehicle.empty()) vehicle = " " + vehicle;
      lines.push_back("    " + plain(key_or(p, "plate_text", "?")) + " (" +
                      fixed(number(key_or(p, "confidence", 0), "confidence"), 0) + "%)" + vehicle);
    }
    for (const auto& line : lines) print_line(line);
  } catch (const StatusFailure& e) {
    // StatusFailure derives from RequestFailure, so it must be caught first; otherwise a refusal
    // by the server would be reported as "not reachable".
    print_line("  " + name + ": Error - " + e.summary());
  } catch (const RequestFailure& e) {
    print_line("  " + name + ": Error - server not reachable (" + std::string(e.what()) + ")");
  } catch (const std::exception& e) {
    // Time-outs, answers that are not JSON and unreadable files end up here, since none of them is
    // a RequestFailure.
    print_line("  " + name + ": Error - " + error_text(e));
  }
}

// Seconds below a minute, minutes below an hour, then hours with one decimal: 42 gives "42s", 300
// gives "5m" and 5400 gives "1.5h".
std::string uptime_text(double seconds) {
  if (seconds < 60) return fixed(seconds, 0) + "s";
  if (seconds < 3600) return fixed(seconds / 60, 0) + "m";
  return fixed(seconds / 3600, 1) + "h";
}

}  // namespace

void cmd_server_token(const ServerTokenOptions& options) {
  const bool rotate = options.rotate;
  const std::string token = config::ensure_api_token(rotate);
  const auto configuration = config::load_config();
  // A missing `server` section, or one that is not a map, becomes an empty map, so host and port
  // take their defaults below.
  const auto server = configuration.contains("server") && configuration["server"].is_object() ? configuration["server"]
                                                                                              : ordered_json::object();
  std::string host = plain(key_or(server, "host", config::kDefaultHost));
  // The wildcard addresses say where to listen and are no address to open in a browser, so the
  // link names loopback instead.
  if (host == "0.0.0.0" || host == "::" || host.empty()) host = "127.0.0.1";
  const std::string port = plain(key_or(server, "port", config::kDefaultPort));
  print_line("API token: " + token);
  // The token follows the "#" because browsers keep that part of an address to themselves: it is
  // not in the request line a server or proxy would log.
  print_line("Dashboard sign-in: http://" + url_host(host) + ":" + port + "/login#t=" + token);
  print_line("Scripts from other machines send it as:  Authorization: Bearer <token>");
  if (rotate) print_line("New token written. Restart the server to use it: vt-anpr server restart");
}

void cmd_server_logs(const ServerLogsOptions& options) {
  const fs::path path = config::get_config_dir() / "logs" / "server.log";
  std::error_code ec;
  // With the error code passed, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!fs::exists(path, ec)) {
    print_line("No log file found");
    return;
  }
  if (options.follow) {
    // In our process group, so the terminal's Ctrl-C reaches tail as it reaches us.
    process::SpawnOptions options;
    // These inner options hide the command's own, which are not needed any more in this branch.
    options.argv = {"tail", "-f", path.string()};
    options.new_session = false;
    auto child = process::Child::spawn(options);
    try {
      wait_child(*child);
    } catch (const Interrupted&) {
    }
    // Ctrl-C is how following ends, whether tail or this process saw it first.
    clear_interrupt();
    return;
  }
  // The log is read as raw bytes, so each line is made valid UTF-8 before it reaches the terminal.
  for (const auto& line : last_lines(path, options.lines)) print_line(valid_utf8(line));
}

void cmd_server_detect(const ServerDetectOptions& options) {
  const std::string base = server_base_url(options.host, options.port);
  const auto paths = expand(options.images);
  if (paths.empty()) {
    // Reached both when no image was named and when every name was skipped with a warning by
    // expand.
    print_line("No images provided.");
    print_line("Usage: vt-anpr server detect <image> [image2 ...] [--region korea] [--mmc]");
    return;
  }
  const std::string url = base + (options.mmc ? "/api/anpr/mmc" : "/api/anpr");
  const std::string region = options.region.value_or("");
  for (const auto& path : paths) {
    // Ctrl-C is looked at between pictures, outside detect_one, whose handler for all standard
    // exceptions could otherwise take it for that picture's error.
    check_interrupt();
    detect_one(url, path, region);
  }
  // The total counts the paths tried, so skipped formats and failed pictures are included. A
  // single picture gets no total.
  if (paths.size() > 1) {
    print_line();
    print_line("Total: " + std::to_string(paths.size()) + " images processed");
  }
}

void cmd_server_health(const ServerAddress& options) {
  const std::string base = server_base_url(options.host, options.port);
  try {
    // Only the address is given; the rest keeps its defaults, a GET without a body and 30 seconds.
    const auto h = as_map(server_api({base + "/api/health?detailed=true"}));
    const std::pair<const char*, const char*> kLines[] = {
        {"Status:    ", "status"},           {"Version:   ", "version"},     {"SDK:       ", "sdk_version"},
        {"Detector:  ", "detector_version"}, {"OCR:       ", "ocr_version"}, {"Region:    ", "region"},
        {"Threads:   ", "threads"}};
    // Lines are printed as they are read. If a later value has the wrong kind, the lines above it
    // stay on screen and the error line follows them.
    for (const auto& [label, key] : kLines) print_line(label + plain(key_or(h, key, "?")));
    print_line("Requests:  " + plain(key_or(h, "requests_served", 0)));
    print_line("Errors:    " + plain(key_or(h, "errors", 0)));
    print_line("Uptime:    " + uptime_text(number(key_or(h, "uptime", 0), "uptime")));
    auto check = key_or(h, "health_check", ordered_json::object());
    // key_or passes a null through, so it is made an empty map here; a server that sends null
    // simply gets no health lines.
    if (check.is_null()) check = ordered_json::object();
    if (!check.is_object()) throw TypeError("health_check is not a map");
    if (!check.empty()) {
      print_line(std::string("Healthy:   ") + (json::truthy(key_or(check, "healthy", false)) ? "Yes" : "No"));
      const auto memory = key_or(check, "memory_mb", 0);
      if (json::truthy(memory)) print_line("Memory:    " + fixed(number(memory, "memory_mb"), 0) + " MB");
    }
    // mmc_enabled is asked only when mmc_available is absent; with neither, the null counts as
    // unavailable.
    const auto mmc = key_or(h, "mmc_available", key_or(h, "mmc_enabled", nullptr));
    print_line(std::string("MMC:       ") + (json::truthy(mmc) ? "Available" : "Unavailable"));
  } catch (const std::exception& e) {
    report_failure(base, e);
  }
}

void cmd_server_mmc(const ServerAddress& options) {
  const std::string base = server_base_url(options.host, options.port);
  try {
    const auto s = as_map(server_api({base + "/api/mmc/status"}));
    const bool available = json::truthy(key_or(s, "available", false));
    print_line(std::string("MMC:       ") + (available ? "Available" : "Unavailable"));
    // A limit that is absent, zero or negative prints no usage line. One that is not a number
    // throws, after the line above is already out.
    if (s.contains("mmc_daily_limit") && number(s["mmc_daily_limit"], "mmc_daily_limit") > 0)
      print_line("Usage:     " + plain(key_or(s, "mmc_calls_today", 0)) + "/" + plain(s["mmc_daily_limit"]) +
                 " today (" + plain(key_or(s, "mmc_remaining", 0)) + " remaining)");
    print_line(available ? "Detect:    vt-anpr server detect car.jpg --mmc"
                         : "Note:      MMC requires internet. Restart server when online.");
  } catch (const std::exception& e) {
    report_failure(base, e);
  }
}

void cmd_server_region(const ServerRegionOptions& options) {
  const std::string base = server_base_url(options.host, options.port);
  const std::string name = options.name.value_or("");
  // With a name the command changes the region and returns; without one, or with an empty one, it
  // only reports.
  if (!name.empty()) {
    try {
      ServerRequest change{base + "/api/region", "PUT", ordered_json{{"region", name}}};
      const auto r = as_map(server_api(change));
      print_line("Region changed: " + plain(key_or(r, "previous_region", nullptr)) + " \u2192 " +
                 plain(key_or(r, "current_region", nullptr)));
    } catch (const StatusFailure& e) {
      print_line("Error: " + e.summary());
    } catch (const std::exception& e) {
      print_line("Error: " + error_text(e));
    }
    return;
  }
  try {
    const auto r = as_map(server_api({base + "/api/region"}));
    const auto default_region = key_or(r, "default_region", nullptr);
    // Absent and null are told apart: a missing key shows "?", while a null shows Python's "None".
    print_line("Region:    " + (r.contains("default_region") ? plain(default_region) : std::string("?")));
    const auto active = key_or(r, "active_region", nullptr);
    // The active region is worth a line only when it differs from the default just printed.
    if (json::truthy(active) && active != default_region) print_line("Active:    " + plain(active));
  } catch (const std::exception& e) {
    report_failure(base, e);
    return;
  }
  // The list comes from a second request with its own handler: when it fails, the region lines
  // above still stand and a fixed list is printed in place of an error.
  try {
    const auto catalogue = as_map(server_api({base + "/api/regions"}));
    const auto groups = key_or(catalogue, "internal_groups", ordered_json::array());
    if (!groups.is_array()) throw TypeError("internal_groups is not a list");
    if (groups.empty()) return;
    std::string joined;
    // Each name brings its own ", ", and the last one joins the closing text: "eu, " and "na, "
    // give "eu, na, + 80 country codes".
    for (const auto& g : groups) joined += plain(g) + ", ";
    print_line("Available: " + joined + "+ 80 country codes");
  } catch (const std::exception&) {
    print_line("Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, china, japan, + country codes");
  }
}

}  // namespace vantoria::cli
