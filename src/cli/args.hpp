#pragma once

// The parsed command line: one field per destination name of the chosen command and
// sub-command, plus `command` and `server_command`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantoria::cli {

using Words = std::vector<std::string>;
// monostate is Python's None.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Words>;

class ParsedArgs {
 public:
  void set(const std::string& dest, Value value) { fields_[dest] = std::move(value); }
  bool has(const std::string& dest) const { return fields_.count(dest) != 0; }
  // Absent or None gives the fallback, as getattr with a default on a None-valued field would not;
  // callers that must tell them apart use has() and is_none().
  bool is_none(const std::string& dest) const;
  const Value* find(const std::string& dest) const;

  std::string text(const std::string& dest, const std::string& fallback = "") const;
  std::optional<std::string> optional_text(const std::string& dest) const;
  std::optional<std::int64_t> integer(const std::string& dest) const;
  double number(const std::string& dest, double fallback) const;
  bool flag(const std::string& dest) const;
  Words words(const std::string& dest) const;

  const std::map<std::string, Value>& fields() const { return fields_; }

 private:
  std::map<std::string, Value> fields_;
};

}  // namespace vantoria::cli
