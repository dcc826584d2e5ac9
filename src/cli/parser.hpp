#pragma once

// A small table-driven command-line parser with the conventions the tool's users know:
// long options shortened to a prefix unique in their own parser, --opt=value, -nVALUE, the last
// repeated option winning, numbers read by Python's int()/float() rules, help on stdout with
// status 0, usage errors on stderr with status 2.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args.hpp"

namespace vantoria::cli {

enum class ArgKind { Flag, Option, Positional };
enum class ValueType { Text, Integer, Decimal };
// How many words a positional takes.
enum class Arity { One, ZeroOrOne, OneOrMore };

struct Argument {
  std::vector<std::string> names;  // option strings in help order, or the positional's name
  std::string dest;
  ArgKind kind = ArgKind::Option;
  ValueType type = ValueType::Text;
  std::vector<std::string> choices;
  Value default_value;  // None unless given; flags default to false
  std::string help;
  Arity arity = Arity::One;
};

struct Parser {
  std::string name;         // the command word; empty for the top-level parser
  std::string help;         // its line in the parent's command list; empty: no line of its own
  bool hidden = false;      // reachable, but named in no help, list or message
  std::string description;  // printed as written
  std::string epilog;       // printed as written
  std::vector<Argument> arguments;
  bool version_option = false;
  std::string commands_dest;   // destination of the sub-command word; empty: no sub-commands
  std::string commands_title;  // heading of the command list in help
  std::vector<Parser> commands;
};

inline constexpr const char* kProgramName = "vantoria-anpr";

// The parse either yields the arguments or says how the process ends (help, version, usage
// error), having printed what goes with it.
struct ParseExit {
  int status;
};
using ParseOutcome = std::variant<ParsedArgs, ParseExit>;

ParseOutcome parse_command_line(const Parser& root, const Words& words, const std::string& version_text);

// The help of one parser; `path` is the command words leading to it (empty for the top level).
std::string format_help(const Parser& parser, const Words& path);
std::string format_usage(const Parser& parser, const Words& path);

}  // namespace vantoria::cli
