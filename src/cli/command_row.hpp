#pragma once

// The pieces a command row is made of: the parser's arguments, each bound to a member of the
// command's options struct, and the handler that gets the filled struct. The rows themselves are
// in tree.cpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "cli/parser.hpp"
#include "common/pycompat.hpp"

namespace vantoria::cli {

// Where the usage text of `server` lists a sub-command.
enum class ServerSection { None, Lifecycle, Api };

// One command: its parser (word, help line, options with their defaults), the function that runs
// it, and its sub-commands. A sub-command of `server` also has its line in the `server` usage text.
struct CommandRow {
  Parser parser;  // its `commands` stay empty; the tree takes them from `subcommands`
  // Fills the command's options struct from the parsed words and calls its handler.
  std::function<void(const ParsedArgs&)> handler;
  std::vector<CommandRow> subcommands;
  ServerSection section = ServerSection::None;
  std::string summary;       // its line in the `server` usage text
  bool listed_last = false;  // listed after the rest of its section
  bool own_signals = false;  // handles SIGINT and SIGTERM itself instead of the usual Ctrl-C handling
};

namespace rows {

// Reading a parsed value into an options member of the type it declares.
inline void take(bool& to, const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) to = *b;
}
inline void take(std::string& to, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) to = *s;
}
inline void take(std::optional<std::string>& to, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v))
    to = *s;
  else if (std::holds_alternative<std::monostate>(v))
    to.reset();
}
inline void take(std::int64_t& to, const Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) to = *n;
}
inline void take(std::optional<std::int64_t>& to, const Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v))
    to = *n;
  else if (std::holds_alternative<std::monostate>(v))
    to.reset();
}
inline void take(double& to, const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) to = *d;
  if (const auto* n = std::get_if<std::int64_t>(&v)) to = static_cast<double>(*n);
}
inline void take(Words& to, const Value& v) {
  if (const auto* w = std::get_if<Words>(&v)) to = *w;
}

// A member's initial value as the parser's default: std::nullopt is None.
template <class M>
Value value_of(const M& member) {
  if constexpr (std::is_same_v<M, std::optional<std::string>> || std::is_same_v<M, std::optional<std::int64_t>>) {
    return member ? Value(*member) : Value();
  } else {
    return Value(member);
  }
}

template <class M>
constexpr ValueType value_type() {
  if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::optional<std::int64_t>>) {
    return ValueType::Integer;
  } else if constexpr (std::is_same_v<M, double>) {
    return ValueType::Decimal;
  } else {
    return ValueType::Text;
  }
}

// One argument of a command and where its value goes in the command's options struct.
template <class Options>
struct Bound {
  Argument argument;
  std::function<void(const Value&, Options&)> take;
};

template <class Options, class M>
Bound<Options> bound(Argument a, M Options::*member) {
  return {std::move(a), [member](const Value& v, Options& o) { take(o.*member, v); }};
}

// An option; a bool member makes it a flag. Its default is the member's initial value.
template <class Options, class M>
Bound<Options> option(std::vector<std::string> names, std::string dest, M Options::*member, std::string help,
                      std::vector<std::string> choices = {}) {
  Argument a{std::move(names), std::move(dest), ArgKind::Option, value_type<M>(), std::move(choices), {},
             std::move(help)};
  if constexpr (std::is_same_v<M, bool>)
    a.kind = ArgKind::Flag;
  else
    a.default_value = value_of(Options{}.*member);
  return bound(std::move(a), member);
}

// A positional; only one that may be left out has a default.
template <class Options, class M>
Bound<Options> positional(std::string name, Arity arity, M Options::*member, std::string help,
                          std::vector<std::string> choices = {}) {
  std::string dest = name;
  Argument a{{std::move(name)},   std::move(dest),
             ArgKind::Positional, ValueType::Text,
             std::move(choices),  {},
             std::move(help),     arity};
  if (arity == Arity::ZeroOrOne) a.default_value = value_of(Options{}.*member);
  return bound(std::move(a), member);
}

inline std::string default_text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return pycompat::float_repr(*d);
  return "None";
}

inline std::string with_default(const std::string& help, const std::string& value) {
  return help + " (default: " + value + ")";
}

// The argument with its default named at the end of its help line.
template <class Options>
Bound<Options> shown(Bound<Options> b) {
  b.argument.help = with_default(b.argument.help, default_text(b.argument.default_value));
  return b;
}

inline CommandRow named_row(std::string name, std::string help) {
  CommandRow r;
  r.parser.name = std::move(name);
  r.parser.help = std::move(help);
  return r;
}

// A row; an empty help gives the command no line of its own in its parent's list. The handler
// gets its options struct filled from the parsed words.
template <class Options>
CommandRow row(std::string name, std::string help, void (*handler)(const Options&),
               std::vector<Bound<Options>> arguments) {
  CommandRow r = named_row(std::move(name), std::move(help));
  std::vector<std::pair<std::string, std::function<void(const Value&, Options&)>>> takers;
  for (auto& b : arguments) {
    takers.emplace_back(b.argument.dest, std::move(b.take));
    r.parser.arguments.push_back(std::move(b.argument));
  }
  r.handler = [handler, takers = std::move(takers)](const ParsedArgs& args) {
    Options options;
    for (const auto& [dest, take_value] : takers)
      if (const Value* v = args.find(dest)) take_value(*v, options);
    handler(options);
  };
  return r;
}

// A row of a command without options.
inline CommandRow row(std::string name, std::string help, void (*handler)()) {
  CommandRow r = named_row(std::move(name), std::move(help));
  r.handler = [handler](const ParsedArgs&) { handler(); };
  return r;
}

// A command that takes SIGINT and SIGTERM as its own shut-down signals.
inline CommandRow own_signals(CommandRow r) {
  r.own_signals = true;
  return r;
}

inline CommandRow hidden(CommandRow r) {
  r.parser.hidden = true;
  return r;
}

// A `server` sub-command with its line in the `server` usage text.
inline CommandRow listed(CommandRow r, ServerSection section, std::string summary, bool last = false) {
  r.section = section;
  r.summary = std::move(summary);
  r.listed_last = last;
  return r;
}

}  // namespace rows
}  // namespace vantoria::cli
