// The cloud recognition API test: image files sent one by one to a hosted HTTPS service.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/read_command.hpp"
#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "recognition/region_names.hpp"

namespace vantoria::cli {

namespace fs = std::filesystem;

// Picks the text by the kind of failure: ConnectTimeout alone gets the fixed time-out wording,
// Connect, Resolve and Tls put the exception's own text in brackets, and the remaining kinds show
// that text straight after "Error: ". send_one prints the result behind the file name that is
// already on the line.
std::string test_api_failure_line(const http::HttpError& e) {
  using K = http::HttpError::Kind;
  // Nothing was sent when the connection timed out; a reply that never came is the other time-out.
  if (e.kind() == K::ConnectTimeout) return "Error: Request timed out";
  if (e.kind() == K::Connect || e.kind() == K::Resolve || e.kind() == K::Tls)
    return std::string("Error: Failed to connect to API (") + e.what() + ")";
  return std::string("Error: ") + e.what();
}
using ordered_json = nlohmann::ordered_json;

namespace {

// An inclusive limit in bytes: 5 × 1024 × 1024 = 5242880, the 5MB named in send_one's refusal. A
// file of exactly this size is still sent.
constexpr std::uintmax_t kMaxImageBytes = 5242880;
// names() feeds this list to the catalogue and to both accepted lists, so a size added here is
// printed and accepted at once.
const char* const kSizes[] = {"pico", "micro", "small", "medium", "large"};
const std::string kRule70(70, '=');
const std::string kDash70(70, '-');

// Fills the "{}" of the pattern with each size in kSizes order: "v14_{}_fp32" gives v14_pico_fp32
// first and v14_large_fp32 last. The pattern must contain "{}"; without it find() returns npos and
// replace() throws std::out_of_range.
std::vector<std::string> names(const char* pattern) {
  std::vector<std::string> out;
  for (const char* size : kSizes) {
    std::string name = pattern;
    name.replace(name.find("{}"), 2, size);
    out.push_back(name);
  }
  return out;
}

// The names --detector is checked against. The marks in print_catalogue are separate literals, so
// a pattern changed here must be changed there too.
std::vector<std::string> accepted_detectors() { return names("v14_{}_640p_fp32"); }

std::vector<std::string> accepted_readers() {
  auto out = names("v14_{}_fp32");
  for (auto& n : names("v15_{}_fp32")) out.push_back(n);
  return out;
}

// Compares whole words with case: "V14_small_fp32" does not match "v14_small_fp32".
bool listed(const std::vector<std::string>& list, const std::string& word) {
  for (const auto& n : list)
    if (n == word) return true;
  return false;
}

// `accepted` only picks the mark printed after each name and is not checked against the accepted
// lists. `gap` is false for the first group under a dashed rule, which needs no blank line before
// it.
void print_group(const char* heading, const char* pattern, bool accepted, bool gap) {
  if (gap) print_line();
  print_line(heading);
  for (const auto& n : names(pattern)) print_line("    • " + n + (accepted ? " (test-api: ✅)" : " (test-api: ❌)"));
}

void print_catalogue() {
  print_line("Vantoria ANPR SDK - Available Models");
  print_line(kRule70);
  print_line("Showing test-api support status");
  print_line();
  print_line("🚀 DETECTOR MODELS");
  print_line(kDash70);
  print_group("  640p FP32:", "v14_{}_640p_fp32", true, false);
  print_group("  640p FP16:", "v14_{}_640p_fp16", false, true);
  print_group("  320p FP32:", "v14_{}_320p_fp32", false, true);
  print_group("  320p FP16:", "v14_{}_320p_fp16", false, true);
  print_line();
  print_line("🔤 OCR MODELS");
  print_line(kDash70);
  print_group("  V14 FP32:", "v14_{}_fp32", true, false);
  print_group("  V15 FP32:", "v15_{}_fp32", true, true);
  print_group("  V15 INT8:", "v15_{}_int8", false, true);
  print_line();
  print_line("🌍 REGIONS:");
  print_line(kDash70);
  for (const char* line :
       {"    • eup   - Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)", "    • na    - North America (US, CA, MX)",
        "    • kr    - Korea", "    • cn    - China", "    • jp    - Japan", "    • univ  - Universal (all regions)",
        "    Or use 2-letter country code: at, de, fr, ru, us, kr, cn, jp, au...",
        "    Or full country name: austria, germany, korea, china, japan..."})
    print_line(line);
  print_line();
  print_line(kRule70);
  print_line();
  print_line("⚡ 320p models are FASTER (2x) but test-api only supports 640p");
  print_line();
  print_line("📚 Examples:");
  print_line("   vt-anpr test-api image.jpg");
  print_line("   vt-anpr test-api image.jpg --detector v14_small_640p_fp32 --region kr");
}

// int() of a JSON number or numeric text; TypeError/ValueError otherwise.
std::int64_t whole(const ordered_json& v) {
  // Tested before the float case so that a 64-bit integer never passes through a double, which
  // cannot hold all of them exactly.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Cuts toward zero: 12.9 becomes 12 and -1.5 becomes -1.
  if (v.is_number_float()) return static_cast<std::int64_t>(std::trunc(v.get<double>()));
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return pycompat::parse_int(v.get<std::string>());
  // Null, arrays and objects end here. While send_one reads an error reply the exception is
  // swallowed; after a good reply it reaches the per-file catch in cmd_test_api.
  throw TypeError("int() argument must be a string or a number, not '" + json::python_type_name(v) + "'");
}

// A string is returned as it is, so plate text prints without quotes; floats have their own
// formatter, and other values go through python_repr.
std::string plain(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return pycompat::float_repr(v.get<double>());
  return json::python_repr(v);
}

// An unset variable and one set to nothing both give "", so the caller needs only one empty()
// test. The null check matters because std::string must not be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Binary mode keeps the image bytes unchanged. The whole file is held in memory, which send_one
// bounds by checking the size first.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("[Errno 13] Permission denied: '" + path.string() + "'");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One file: the rest of its line and any lines after it. Returns the reply, or null on failure.
ordered_json send_one(const fs::path& file, const std::string& name, const TestApiOptions& options,
                      const std::string& url, const std::string& key, const std::string& user) {
  // With an error code, file_size reports a failure here instead of throwing its own exception
  // type, and the failure goes on as an OSError.
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw OSError(ec.message());
  // Checked before the file is read, so an oversized one costs neither the memory nor a request.
  if (size > kMaxImageBytes) {
    char mb[32];
    // The cast to double comes before the divisions so the fraction survives: 6000000 bytes is
    // about 5.72 and prints as "5.7".
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / 1024 / 1024);
    print_line("Error: File " + name + " is too large (" + mb + "MB). Maximum size is 5MB.");
    return nullptr;
  }
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = read_all(file);
  request.headers = {{"Content-Type", "image/jpeg"},
                     {"x-api-key", key},
                     {"user-id", user},
                     {"detector_model_version", options.detector},
                     {"ocr_model_version", options.ocr},
                     {"region", recognition::to_api_region(options.region)}};
  request.connect_timeout = std::chrono::seconds(60);
  request.read_timeout = std::chrono::seconds(60);
  // The branch for status 400 and above reads the body of an error reply, so such a status has to
  // come back as a result and not as an exception.
  request.fail_on_error_status = false;
  request.expect_continue = false;
  http::Result result;
  try {
    result = http::perform(request);
  } catch (const http::HttpError& e) {
    print_line(test_api_failure_line(e));
    return nullptr;
  }
  const long status = result.response.status;
  if (status >= 400) {
    print_line("Error: " + std::to_string(status));
    if (status == 403 && result.body.find("Usage limit exceeded") != std::string::npos)
      print_line(" (Daily limit reached)");
    try {
      // The counts are an extra: the status is already printed, so a body that cannot be parsed or
      // counts that whole() rejects are dropped by the empty catch. Here usage is shown as
      // received: 100 of 100 prints "100/100 requests today (0 remaining)".
      const auto body = json::loads(result.body);
      if (body.is_object() && body.contains("usage") && body.contains("day_max")) {
        const auto usage = whole(body["usage"]);
        const auto day_max = whole(body["day_max"]);
        print_line();
        print_line("API Usage: " + std::to_string(usage) + "/" + std::to_string(day_max) + " requests today (" +
                   std::to_string(day_max - usage) + " remaining)");
      }
    } catch (const std::exception&) {
    }
    return nullptr;
  }
  ordered_json reply = json::loads(result.body);
  // After this check a successful return is an object, so a null return can only mean failure.
  if (!reply.is_object()) throw TypeError("the reply is not a JSON object");
  const auto results = reply.find("results");
  // A missing "results", one that is not an array and an empty array all count as no plates.
  const bool plates = results != reply.end() && results->is_array() && !results->empty();
  if (plates) {
    for (const auto& plate : *results) {
      // value() throws when called on something other than an object, hence the test before it. A
      // plate without either field uses "N/A" and 0.
      const auto ocr = plate.is_object() ? plate.value("ocr", ordered_json("N/A")) : ordered_json("N/A");
      const auto conf = plate.is_object() ? plate.value("ocr_conf", ordered_json(0)) : ordered_json(0);
      print_partial(plain(ocr) + " (" + plain(conf) + "%) ");
    }
  } else {
    print_line();
  }
  if (reply.contains("ltrb_proc_sec") && reply.contains("ocr_proc_sec")) {
    char secs[64];
    // Adds the two times: 0.031 and 0.012 print as "[0.04s]". A value that is not a number makes
    // get<double>() throw, and the reply is then not recorded although its plates are already on
    // screen.
    std::snprintf(secs, sizeof secs, "[%.2fs]",
                  reply["ltrb_proc_sec"].get<double>() + reply["ocr_proc_sec"].get<double>());
    print_line(secs);
  }
  // Unlike the error branch, this one adds 1 to the received usage: usage 4 with day_max 100
  // prints "5/100".
  if (reply.contains("usage") && reply.contains("day_max"))
    print_line("  API: " + std::to_string(whole(reply["usage"]) + 1) + "/" + std::to_string(whole(reply["day_max"])));
  return reply;
}

}  // namespace

// Checks the model names first, then the environment, then the address, so a wrong setting ends
// the command before a file is opened. After that it handles the inputs in order, one request
// each, and collects the replies for the JSON file. The refusals print a message and return
// normally.
void cmd_test_api(const TestApiOptions& options) {
  if (options.list_models) {
    print_catalogue();
    return;
  }
  const Words& inputs = options.input;
  if (inputs.empty()) {
    print_line("Error: No input files specified.");
    print_line("Usage: vt-anpr test-api image.jpg [--detector MODEL] [--ocr MODEL]");
    print_line("       vt-anpr test-api --list-models");
    return;
  }
  const std::string& detector = options.detector;
  if (!listed(accepted_detectors(), detector)) {
    print_line("❌ Error: test-api doesn't support '" + detector + "'");
    print_line();
    print_line("test-api is limited to 640p_fp32 models (cloud API restriction)");
    print_line();
    print_line("✅ test-api supports:");
    for (const auto& n : accepted_detectors()) print_line("   • " + n);
    print_line();
    print_line("⚡ 320p models are 2× faster - great for local processing!");
    print_line("🔍 See all models: vt-anpr test-api --list-models");
    return;
  }
  const std::string& ocr = options.ocr;
  if (!listed(accepted_readers(), ocr)) {
    print_line("❌ Error: test-api doesn't support '" + ocr + "'");
    print_line();
    print_line("test-api is limited to fp32 OCR models (cloud API restriction)");
    print_line();
    print_line("✅ test-api supports:");
    for (const auto& n : accepted_readers()) print_line("   • " + n);
    print_line();
    print_line("🔍 See all models: vt-anpr test-api --list-models");
    return;
  }
  // Nothing is built in: the service, its key and its account are the caller's.
  const std::string url = env("VANTORIA_ANPR_TEST_API_URL");
  const std::string key = env("VANTORIA_ANPR_TEST_API_KEY");
  const std::string user = env("VANTORIA_ANPR_TEST_API_USER");
  if (url.empty() || key.empty() || user.empty()) {
    print_line(
        "Error: set VANTORIA_ANPR_TEST_API_URL, VANTORIA_ANPR_TEST_API_KEY and VANTORIA_ANPR_TEST_API_USER first.");
    return;
  }
  if (url.rfind("https://", 0) != 0) {
    print_line("Error: VANTORIA_ANPR_TEST_API_URL must be an https:// address.");
    return;
  }

  const std::string& json_path = options.json;
  ordered_json records = ordered_json::array();
  for (const auto& entry : inputs) {
    const auto resolved = validate_file_path(entry);
    std::error_code ec;
    // The order matters: `resolved` is dereferenced only once it is known to hold a path. With
    // `ec`, a path that cannot be examined gives false instead of an exception.
    if (!resolved || !fs::is_regular_file(*resolved, ec)) {
      print_line("Error: " + entry + " is not a valid image file");
      continue;
    }
    const std::string name = resolved->filename().string();
    print_partial(name + ": ");
    ordered_json reply;
    // A failure belongs to its own file: it finishes that file's line and the loop goes on with
    // the next input.
    try {
      reply = send_one(*resolved, name, options, url, key, user);
    } catch (const std::exception& e) {
      print_line("Error: " + error_text(e));
      continue;
    }
    // A null reply marks a failure that send_one has already printed, so only successful files get
    // a record.
    if (!reply.is_null() && !json_path.empty())
      records.push_back(
          {{"file", resolved->string()}, {"detector_model", detector}, {"ocr_model", ocr}, {"result", reply}});
  }
  // With no successful reply the output file is not opened, so an earlier file of that name keeps
  // its content.
  if (!json_path.empty() && !records.empty()) {
    const fs::path out = fs::absolute(json_path);
    std::ofstream file(out, std::ios::trunc);
    file << json::dumps(records, {.indent = 2, .ensure_ascii = true});
    file.close();
    // Tested after close(), which flushes what is still buffered, so a failed open, write or final
    // flush all show up here. The exception leaves the command, since this is outside the per-file
    // try.
    if (!file) throw OSError("cannot write " + out.string());
    print_line();
    print_line("Results saved to: " + out.string());
  }
  std::fflush(stdout);
}

}  // namespace vantoria::cli
