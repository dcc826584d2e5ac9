/*
 * Reads and rewrites a file of shell-style assignments, and picks the cloud login from the
 * environment or that file. The reader and the updater share one line parser, so a given line
 * means the same to both. The updater checks all keys and values first, then walks the old lines,
 * replacing or dropping those whose key it was given, appends the keys that had no line and writes
 * the whole text in one go. The login lookup opens the file only when the environment leaves a
 * field missing or empty.
 */
#include "config/env_file.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/pycompat.hpp"
#include "config/paths.hpp"
#include "config/text_file.hpp"

namespace vantoria::config {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Takes off every c at both ends, not just one matching pair: for the double quote, ""a"b" becomes
// a"b. Text made of c alone becomes empty.
std::string strip_char(std::string_view s, char c) {
  std::size_t b = s.find_first_not_of(c);
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(c);
  return std::string(s.substr(b, e - b + 1));
}

// Splits at the first =, so the value may hold more of them: export A = "b=c" gives A and b=c.
// Trimming comes first, so an indented # still marks a comment.
std::optional<std::pair<std::string, std::string>> parse_line(std::string_view raw) {
  std::string s = pycompat::strip(raw);
  if (s.rfind("export ", 0) == 0) s.erase(0, 7);
  const std::size_t eq = s.find('=');
  if (eq == std::string::npos || s.rfind('#', 0) == 0) return std::nullopt;
  std::string key = pycompat::strip(std::string_view(s).substr(0, eq));
  std::string value = pycompat::strip(std::string_view(s).substr(eq + 1));
  // Double quotes come off before single ones, so '"a"' keeps its inner double quotes; the
  // single-quoted form that the updater writes relies on this order.
  value = strip_char(strip_char(value, '"'), '\'');
  return std::make_pair(std::move(key), std::move(value));
}

// The line breaks at which the updater splits a file; a value holding one would not read back
// and could smuggle in another assignment.
std::size_t line_break_at(std::string_view s, std::size_t i) {
  // The result is the length of the break in bytes, 0 for none, so a caller can step over it.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
  // U+0085 in UTF-8, then U+2028 and U+2029 below; the size tests keep a sequence cut off at the
  // end from being read past.
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return 3;
  return 0;
}

// str.splitlines() of already newline-translated text.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    // An untranslated \r\n would count as two breaks here and leave an empty line between them.
    if (std::size_t n = line_break_at(text, i)) {
      lines.emplace_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  // A closing break adds no empty line: "a\nb\n" gives two lines, and the updater puts the last
  // break back.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// key only names the entry in the error message; field is the text checked, and may be the key
// itself.
void check_field(const std::string& key, std::string_view field) {
  decode_text(field);  // not UTF-8: ValueError
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\0' || line_break_at(field, i))
      throw ValueError("environment file entry " + pycompat::repr(key) + " holds a line break or NUL character");
  }
}

// Keys are written unquoted after export, so they must be names a shell accepts: A_1 passes, 1A
// and A-B do not.
bool shell_name(const std::string& key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0]))) return false;
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

}  // namespace

json read_env_file(const fs::path& path) {
  json out = json::object();
  auto bytes = read_file_bytes(path);
  if (!bytes) return out;
  const std::string text = decode_text(*bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (auto kv = parse_line(std::string_view(text).substr(start, end - start))) out[kv->first] = kv->second;
    start = end + 1;
  }
  return out;
}

fs::path write_env_values(const fs::path& path, const json& updates) {
  if (!updates.is_object()) throw TypeError("updates must be a mapping of keys to texts");
  for (auto it = updates.begin(); it != updates.end(); ++it) {
    if (!it->is_null() && !it->is_string())
      throw TypeError("value of " + pycompat::repr(it.key()) + " must be text or null");
    check_field(it.key(), it.key());
    if (!shell_name(it.key()))
      throw ValueError("environment file key " + pycompat::repr(it.key()) + " is not a shell variable name");
    if (!it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    check_field(it.key(), value);
    // No quoting that the reader takes back unchanged can hold both kinds of special text.
    if (value.find('\'') != std::string::npos && value.find_first_of("$`\"\\") != std::string::npos)
      throw ValueError("environment file entry " + pycompat::repr(it.key()) +
                       " holds ' together with one of $ ` \" \\");
  }
  // Null and "" both come out empty, which the two loops below take as removal.
  auto text_of = [&](const std::string& key) -> std::string {
    const json& v = updates.at(key);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  auto writer_form = [](const std::string& key, const std::string& value) {
    // The file is sourced by shells: a value the shell would expand inside double quotes goes in
    // single quotes, which the reader strips the same way.
    if (value.find_first_of("$`\"\\") == std::string::npos) return "export " + key + "=\"" + value + "\"";
    return "export " + key + "='" + value + "'";
  };

  std::vector<std::string> lines;
  // With no file there are no old lines, and every update that has text is appended.
  if (auto bytes = read_file_bytes(path)) lines = split_lines(decode_text(*bytes));

  std::vector<std::string> out;
  json seen = json::object();
  for (auto& line : lines) {
    auto kv = parse_line(line);
    if (!kv || !updates.contains(kv->first)) {
      out.push_back(std::move(line));
      continue;
    }
    if (seen.contains(kv->first)) continue;
    // Marked even when the value is empty, so later lines of the key go too. Setting A to 2 in the
    // lines A=1, B=1, A=3 leaves export A="2" and B=1.
    seen[kv->first] = true;
    const std::string value = text_of(kv->first);
    if (!value.empty()) out.push_back(writer_form(kv->first, value));
  }
  for (auto it = updates.begin(); it != updates.end(); ++it) {
    if (seen.contains(it.key())) continue;
    const std::string value = text_of(it.key());
    if (!value.empty()) out.push_back(writer_form(it.key(), value));
  }

  std::string content;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) content.push_back('\n');
    content += out[i];
  }
  // Breaks stand between lines and once at the end; if no line is left, the content is a single
  // line break.
  content.push_back('\n');
  files::make_directories(path.parent_path());
  write_private_file(path, content);
  return path;
}

// Each field is chosen on its own, so the username may come from the environment and the signature
// from the file.
json load_credentials() {
  auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  std::optional<std::string> user = env_value("VANTORIA_ANPR_USERNAME");
  std::optional<std::string> sig = env_value("VANTORIA_ANPR_SIGNATURE");
  if (!present(user) || !present(sig)) {
    const json file = read_env_file(get_credentials_file());
    auto from_file = [&](const char* key) -> std::optional<std::string> {
      auto it = file.find(key);
      if (it == file.end()) return std::nullopt;
      return it->get<std::string>();
    };
    // An empty environment value is dropped even when the file has no entry, so the result is then
    // null, not "".
    if (!present(user)) user = from_file("VANTORIA_ANPR_USERNAME");
    if (!present(sig)) sig = from_file("VANTORIA_ANPR_SIGNATURE");
  }
  json out = json::object();
  out["username"] = user ? json(*user) : json(nullptr);
  out["signature"] = sig ? json(*sig) : json(nullptr);
  // Says only that both texts are non-empty; the login itself is not tried here.
  out["valid"] = present(user) && present(sig);
  return out;
}

}  // namespace vantoria::config
