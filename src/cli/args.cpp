/*
 * Typed lookups over the parsed command line. The getters go through find and test which
 * alternative the variant holds; an absent field, a None and a value of another type all end in
 * the fallback or empty result, without an error.
 */
#include "cli/args.hpp"

namespace vantoria::cli {

// The pointer refers into the map, so it is valid only while this ParsedArgs and its entry exist.
const Value* ParsedArgs::find(const std::string& dest) const {
  const auto it = fields_.find(dest);
  return it == fields_.end() ? nullptr : &it->second;
}

bool ParsedArgs::is_none(const std::string& dest) const {
  const Value* v = find(dest);
  return !v || std::holds_alternative<std::monostate>(*v);
}

std::string ParsedArgs::text(const std::string& dest, const std::string& fallback) const {
  const Value* v = find(dest);
  // Nothing is converted to text: a stored integer 8080 gives the fallback, not "8080".
  if (v)
    if (const auto* s = std::get_if<std::string>(v)) return *s;
  return fallback;
}

std::optional<std::string> ParsedArgs::optional_text(const std::string& dest) const {
  const Value* v = find(dest);
  // A stored empty string is returned as a value, not as nullopt.
  if (v)
    if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> ParsedArgs::integer(const std::string& dest) const {
  const Value* v = find(dest);
  if (v)
    if (const auto* n = std::get_if<std::int64_t>(v)) return *n;
  return std::nullopt;
}

double ParsedArgs::number(const std::string& dest, double fallback) const {
  const Value* v = find(dest);
  if (v) {
    if (const auto* d = std::get_if<double>(v)) return *d;
    // Integers are widened, so a stored 5 reads as 5.0; integer() does not do the reverse and
    // gives nullopt for a stored 5.0.
    if (const auto* n = std::get_if<std::int64_t>(v)) return static_cast<double>(*n);
  }
  return fallback;
}

bool ParsedArgs::flag(const std::string& dest) const {
  const Value* v = find(dest);
  if (v)
    if (const auto* b = std::get_if<bool>(v)) return *b;
  return false;
}

Words ParsedArgs::words(const std::string& dest) const {
  const Value* v = find(dest);
  if (v)
    if (const auto* w = std::get_if<Words>(v)) return *w;
  return {};
}

}  // namespace vantoria::cli
