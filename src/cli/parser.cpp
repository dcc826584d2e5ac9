/*
 * Turns command words into a ParsedArgs by walking a tree of Parser tables, and prints help,
 * version text and usage errors laid out for the terminal. parse_command_line starts parse_level
 * at the root; a sub-command word makes parse_level call itself on that command's table, with the
 * results, the unrecognised words and the "--" state shared by reference between levels. Whatever
 * ends the process early prints its text first and then throws Stop, which parse_command_line
 * turns into a ParseExit. Help and usage errors both take their synopsis from format_usage, and
 * need the command path to show the right program name.
 */
#include "cli/parser.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/errors.hpp"
#include "common/pycompat.hpp"

namespace vantoria::cli {

namespace {

// Help is laid out for the terminal's width less two columns, as the common parser does.
int help_width() {
  // COLUMNS counts only when the whole value is a positive number: "100" gives 98, while "100x" or
  // "0" falls through to the terminal query.
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const long n = std::strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && n > 0) return static_cast<int>(n) - 2;
  }
  // The size is asked of stdout even when the text goes to stderr. With stdout redirected to a
  // file or pipe the call fails, and the default of 80 columns less two applies.
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col - 2;
  return 78;
}

std::string program_path(const Words& path) {
  std::string prog = kProgramName;
  for (const auto& w : path) prog += " " + w;
  return prog;
}

std::string upper_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string join(const Words& words, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

std::string braced(const Words& choices) { return "{" + join(choices, ",") + "}"; }

Words visible_command_words(const Parser& p) {
  Words words;
  for (const auto& c : p.commands)
    if (!c.hidden) words.push_back(c.name);
  return words;
}

// Choices take precedence over the destination, so an argument limited to a and b shows as {a,b}
// whether it is an option or a positional.
std::string metavar(const Argument& a) {
  if (!a.choices.empty()) return braced(a.choices);
  return a.kind == ArgKind::Positional ? a.dest : upper_ascii(a.dest);
}

// The left column of a help row. An option repeats its value after each spelling: names -o and
// --output with destination output give "-o OUTPUT, --output OUTPUT".
std::string invocation(const Argument& a) {
  if (a.kind == ArgKind::Positional) return metavar(a);
  if (a.kind == ArgKind::Flag) return join(a.names, ", ");
  Words parts;
  for (const auto& n : a.names) parts.push_back(n + " " + metavar(a));
  return join(parts, ", ");
}

struct Row {
  std::string invocation;
  std::string help;
  int indent;
};

// Splits at blanks and refills greedily, so line breaks and repeated spaces in the text are lost.
// A word longer than the width gets a line to itself and is not cut; text made only of blanks
// gives no lines.
Words wrap_words(const std::string& text, int width) {
  Words words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      if (!word.empty()) words.push_back(std::move(word)), word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  Words lines;
  std::string line;
  for (const auto& w : words) {
    if (!line.empty() && static_cast<int>(line.size() + 1 + w.size()) > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Usage parts laid out on lines of at most `width` columns; later lines start at `indent`.
Words usage_lines(const Words& parts, const std::string& indent, std::size_t first_len, int width) {
  Words lines;
  Words line;
  // Each part adds its size plus one, the first included, so callers pass one less than the
  // columns already taken. With "usage: " in front, first_len is 6, and a 13-letter program name
  // brings len to 20, the true width so far.
  std::size_t len = first_len;
  for (const auto& part : parts) {
    // A part wider than the whole line is still placed, because an empty line accepts it without
    // the width test.
    if (!line.empty() && static_cast<int>(len + 1 + part.size()) > width) {
      lines.push_back(join(line, " "));
      line.clear();
      len = indent.size() - 1;
    }
    line.push_back(part);
    len += part.size() + 1;
  }
  if (!line.empty()) lines.push_back(join(line, " "));
  return lines;
}

// Returns the synopsis without its "usage: " prefix, which format_usage adds, though the prefix is
// counted in the widths here. Options come before positionals whatever their order in the table.
std::string usage_body(const Parser& p, const Words& path, int width) {
  const std::string prog = program_path(path);
  Words opt_parts{"[-h]"};
  if (p.version_option) opt_parts.push_back("[--version]");
  Words pos_parts;
  for (const auto& a : p.arguments) {
    if (a.kind == ArgKind::Flag) {
      // Only the first spelling of an option appears in the synopsis, so the order of names
      // matters.
      opt_parts.push_back("[" + a.names.front() + "]");
    } else if (a.kind == ArgKind::Option) {
      opt_parts.push_back("[" + a.names.front() + " " + metavar(a) + "]");
    } else if (a.arity == Arity::ZeroOrOne) {
      pos_parts.push_back("[" + metavar(a) + "]");
    } else if (a.arity == Arity::OneOrMore) {
      // Two separate parts, so a line break may fall between the required word and the optional
      // repeats.
      pos_parts.push_back(metavar(a));
      pos_parts.push_back("[" + metavar(a) + " ...]");
    } else {
      pos_parts.push_back(metavar(a));
    }
  }
  if (!p.commands_dest.empty()) {
    pos_parts.push_back(braced(visible_command_words(p)));
    pos_parts.push_back("...");
  }
  const std::string prefix = "usage: ";
  Words all = opt_parts;
  all.insert(all.end(), pos_parts.begin(), pos_parts.end());
  std::string flat = prog + " " + join(all, " ");
  if (static_cast<int>(prefix.size() + flat.size()) <= width) return flat;

  const std::string indent(prefix.size() + prog.size() + 1, ' ');
  Words lines;
  // The name may fill up to three quarters of the width and still share its line with the options:
  // at width 78 the limit is 58.5 columns, and the bare program name with its prefix takes 20.
  // Positionals then start a new line, level with the first option.
  if (static_cast<double>(prefix.size() + prog.size()) <= 0.75 * width) {
    Words first{prog};
    first.insert(first.end(), opt_parts.begin(), opt_parts.end());
    lines = usage_lines(first, indent, prefix.size() - 1, width);
    for (const auto& l : usage_lines(pos_parts, indent, indent.size() - 1, width)) lines.push_back(l);
  } else {
    lines.push_back(prog);
    for (const auto& l : usage_lines(opt_parts, std::string(prefix.size(), ' '), prefix.size() - 1, width))
      lines.push_back(l);
    for (const auto& l : usage_lines(pos_parts, std::string(prefix.size(), ' '), prefix.size() - 1, width))
      lines.push_back(l);
  }
  std::string out = lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) out += "\n" + indent + lines[i];
  return out;
}

std::string format_rows(const std::string& title, const std::vector<Row>& rows, int help_position, int width) {
  std::string out = title + ":\n";
  // The help column never gets narrower than 11, even if lines then run past a very narrow
  // terminal.
  const int help_width = std::max(width - help_position, 11);
  for (const auto& r : rows) {
    // The 2 is the gap between the columns. With help_position 24 and indent 2, an invocation of
    // up to 20 characters shares its line with the help; a longer one pushes the help to the next
    // line.
    const int action_width = help_position - r.indent - 2;
    std::string line = std::string(r.indent, ' ') + r.invocation;
    if (r.help.empty()) {
      out += line + "\n";
      continue;
    }
    const Words help_lines = wrap_words(r.help, help_width);
    if (static_cast<int>(r.invocation.size()) <= action_width) {
      line.resize(help_position, ' ');
      out += line + help_lines.front() + "\n";
    } else {
      out += line + "\n" + std::string(help_position, ' ') + help_lines.front() + "\n";
    }
    for (std::size_t i = 1; i < help_lines.size(); ++i) out += std::string(help_position, ' ') + help_lines[i] + "\n";
  }
  return out;
}

// Drops the empty lines a text starts and ends with, as help sections are joined.
std::string trim_blank_lines(const std::string& text) {
  const auto first = text.find_first_not_of('\n');
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of('\n');
  return text.substr(first, last - first + 1);
}

// ---- parsing ----

struct Stop {
  // Thrown to leave any depth of nested parse_level calls at once, after the message has been
  // printed. It is no Error, so the handler in convert does not intercept it.
  int status;
};

[[noreturn]] void usage_error(const Parser& p, const Words& path, const std::string& message) {
  const std::string text = format_usage(p, path) + program_path(path) + ": error: " + message + "\n";
  // What is already buffered for stdout goes out first, which keeps the order right when both
  // streams end in the same place.
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  throw Stop{2};
}

std::string argument_name(const Argument& a) {
  if (a.kind == ArgKind::Positional) return a.dest;
  return join(a.names, "/");
}

std::string quoted_list(const Words& words) {
  Words q;
  for (const auto& w : words) q.push_back(pycompat::repr(w));
  return join(q, ", ");
}

// "-<digits>" or "-<digits>.<digits>" (digits before the dot optional). A scan, not a regular
// expression: a backtracking matcher recurses once per character of a long word.
bool is_negative_number(const std::string& w) {
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // A lone "-" is no number. Digits are required after a dot, so "-.5" and "-1.5" match but "-5."
  // does not.
  if (w.size() < 2 || w[0] != '-') return false;
  const std::string_view rest = std::string_view(w).substr(1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return digits(rest);
  return (dot == 0 || digits(rest.substr(0, dot))) && digits(rest.substr(dot + 1));
}

// A parser together with the command words that led to it. The parser is held by reference, so the
// table must outlive the parse.
struct Level {
  const Parser& parser;
  Words path;
};

// Every parser has -h/--help; the top level also has --version. Both act as soon as they are met.
const Argument kHelpArgument{{"-h", "--help"}, "help", ArgKind::Flag};
// parse_level recognises this object and kHelpArgument by address, not by name, so option_strings
// has to hand out pointers to them and not to copies.
const Argument kVersionArgument{{"--version"}, "version", ArgKind::Flag};

// Option strings of a parser with the argument each belongs to, in declaration order.
std::vector<std::pair<std::string, const Argument*>> option_strings(const Parser& p) {
  std::vector<std::pair<std::string, const Argument*>> out{{"-h", &kHelpArgument}, {"--help", &kHelpArgument}};
  if (p.version_option) out.emplace_back("--version", &kVersionArgument);
  for (const auto& a : p.arguments)
    if (a.kind != ArgKind::Positional)
      for (const auto& n : a.names) out.emplace_back(n, &a);
  return out;
}

// An explicit value is one attached to the option word itself. "--opt=" carries an empty one,
// which differs from nullopt, where the value has to come from the next word.
struct Resolved {
  const Argument* argument = nullptr;
  std::optional<std::string> explicit_value;
};

// nullopt: not an option of this parser.
std::optional<Resolved> resolve_option(const Level& level, const std::string& word) {
  const auto options = option_strings(level.parser);
  auto exact = [&](const std::string& s) -> const Argument* {
    for (const auto& [name, arg] : options)
      if (name == s) return arg;
    return nullptr;
  };
  // The whole word is tried before anything is split or shortened, so an option whose name begins
  // another option's name can still be given exactly.
  if (const Argument* a = exact(word)) return Resolved{a, std::nullopt};
  std::string name = word;
  std::optional<std::string> value;
  if (const auto eq = word.find('='); eq != std::string::npos) {
    name = word.substr(0, eq);
    value = word.substr(eq + 1);
    if (const Argument* a = exact(name)) return Resolved{a, value};
  }
  // Shortened long options are matched on the part before "=": "--he" finds "--help". Matches
  // count spellings and not arguments, so two names of one argument that share the prefix are
  // ambiguous as well.
  if (word.rfind("--", 0) == 0) {
    std::vector<std::pair<std::string, const Argument*>> matches;
    for (const auto& [opt, arg] : options)
      if (opt.rfind(name, 0) == 0) matches.emplace_back(opt, arg);
    if (matches.size() > 1) {
      Words names;
      for (const auto& m : matches) names.push_back(m.first);
      usage_error(level.parser, level.path, "ambiguous option: " + name + " could match " + join(names, ", "));
    }
    if (matches.size() == 1) return Resolved{matches.front().second, value};
    return std::nullopt;
  }
  // A value glued to a short option: "-n5" splits into "-n" and "5", whereas "-n=5" was already
  // split at the "=" above. Flags cannot be bundled this way, since parse_level rejects a flag
  // that carries a value.
  if (word.size() > 2) {
    if (const Argument* a = exact(word.substr(0, 2))) return Resolved{a, word.substr(2)};
  }
  return std::nullopt;
}

// Decides whether a word starts an option or can serve as a value. Negative numbers count as
// values. "--" would pass as an option here, so callers test for it first.
bool looks_like_option(const Level& level, const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  if (is_negative_number(word)) return false;
  // A word with a space is an option only if it is a full option name or begins with one and "=".
  // That lets a file name such as "-my photo.jpg" through as a value.
  if (word.find(' ') != std::string::npos) {
    for (const auto& [name, arg] : option_strings(level.parser))
      if (word == name || word.rfind(name + "=", 0) == 0) return true;
    return false;
  }
  return true;
}

Value convert(const Level& level, const Argument& a, const std::string& word) {
  Value value;
  try {
    switch (a.type) {
      case ValueType::Text: value = word; break;
      case ValueType::Integer: value = pycompat::parse_int(word); break;
      case ValueType::Decimal: {
        const double d = pycompat::parse_float(word);
        // A NaN threshold would silently drop every plate, and no option means an infinity.
        if (!std::isfinite(d)) throw ValueError("not finite");
        value = d;
        break;
      }
    }
  } catch (const Error&) {
    const char* kind = a.type == ValueType::Integer ? "int" : "float";
    usage_error(level.parser, level.path,
                "argument " + argument_name(a) + ": invalid " + kind + " value: " + pycompat::repr(word));
  }
  // Choices are compared with the word as typed, not with the converted value, so an integer
  // choice of "1" does not admit "01".
  if (!a.choices.empty() && std::find(a.choices.begin(), a.choices.end(), word) == a.choices.end()) {
    usage_error(level.parser, level.path,
                "argument " + argument_name(a) + ": invalid choice: " + pycompat::repr(word) + " (choose from " +
                    quoted_list(a.choices) + ")");
  }
  return value;
}

void print_out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Parses words[pos..] for one parser; a sub-command word hands the rest to its parser.
void parse_level(const Level& level, const Words& words, std::size_t pos, ParsedArgs& out, Words& extras,
                 bool& after_dashes, const std::string& version_text) {
  const Parser& p = level.parser;
  // Defaults go in before any word is read, so parsed values replace them. Required positionals
  // get none, because the check at the end makes sure they were filled.
  for (const auto& a : p.arguments) {
    if (a.kind == ArgKind::Flag)
      out.set(a.dest, false);
    else if (!(a.kind == ArgKind::Positional && a.arity != Arity::ZeroOrOne))
      out.set(a.dest, a.default_value);
  }
  if (!p.commands_dest.empty()) out.set(p.commands_dest, std::monostate{});

  // Parallel to p.arguments and kept for the whole level, so positionals separated by options
  // carry on where the last run stopped.
  std::vector<bool> filled(p.arguments.size(), false);
  std::size_t i = pos;
  while (i < words.size()) {
    const std::string& word = words[i];
    // Only the first "--" is dropped; a later one is an ordinary word. The state passes on to a
    // sub-command, so in "-- read --help" the last word is not taken as an option.
    if (!after_dashes && word == "--") {
      after_dashes = true;
      ++i;
      continue;
    }
    if (!after_dashes && looks_like_option(level, word)) {
      const auto resolved = resolve_option(level, word);
      ++i;
      if (!resolved) {
        // An unknown option is collected and not rejected at once. Parsing goes on, so a later
        // --help still works and all unrecognised words are reported together.
        extras.push_back(word);
        continue;
      }
      const Argument& a = *resolved->argument;
      if (&a == &kHelpArgument) {
        print_out(format_help(p, level.path));
        throw Stop{0};
      }
      if (&a == &kVersionArgument) {
        print_out(version_text + "\n");
        throw Stop{0};
      }
      if (a.kind == ArgKind::Flag) {
        if (resolved->explicit_value)
          usage_error(p, level.path,
                      "argument " + argument_name(a) + ": ignored explicit argument " +
                          pycompat::repr(*resolved->explicit_value));
        out.set(a.dest, true);
        continue;
      }
      std::string value;
      if (resolved->explicit_value) {
        value = *resolved->explicit_value;
      } else if (i < words.size() && (after_dashes || !(words[i] == "--" || looks_like_option(level, words[i])))) {
        // The next word is used only if it does not look like an option: "-5" is accepted, while a
        // value such as "-x" has to be attached with "=".
        value = words[i++];
      } else {
        usage_error(p, level.path, "argument " + argument_name(a) + ": expected one argument");
      }
      out.set(a.dest, convert(level, a, value));
      continue;
    }
    // In a parser with sub-commands the first plain word is always the command, so the positional
    // handling below is not reached. If no such word comes, the destination stays at monostate and
    // no error is raised here.
    if (!p.commands_dest.empty()) {
      const Parser* sub = nullptr;
      for (const auto& c : p.commands)
        if (c.name == word) sub = &c;
      if (!sub)
        usage_error(p, level.path,
                    "argument " + p.commands_dest + ": invalid choice: " + pycompat::repr(word) + " (choose from " +
                        quoted_list(visible_command_words(p)) + ")");
      out.set(p.commands_dest, word);
      Words sub_path = level.path;
      sub_path.push_back(word);
      parse_level(Level{*sub, sub_path}, words, i + 1, out, extras, after_dashes, version_text);
      // The sub-parser has consumed the rest of the words. Returning here also skips this level's
      // check for missing positionals.
      return;
    }
    // A run of positional words fills the positionals still open, in order; a one-or-more
    // positional takes the whole run. What is left over is unrecognised.
    // A "--" inside the run ends option parsing and is not a value.
    Words run;
    // The first word is known to be neither "--" nor an option, so each run takes at least one
    // word and the outer loop moves forward.
    for (; i < words.size(); ++i) {
      if (!after_dashes && words[i] == "--") {
        after_dashes = true;
        continue;
      }
      if (!after_dashes && looks_like_option(level, words[i])) break;
      run.push_back(words[i]);
    }
    std::size_t next = 0;
    for (std::size_t k = 0; k < p.arguments.size() && next < run.size(); ++k) {
      const Argument& a = p.arguments[k];
      if (a.kind != ArgKind::Positional || filled[k]) continue;
      filled[k] = true;
      if (a.arity == Arity::OneOrMore) {
        // Takes the rest of the run, leaving nothing of it for positionals declared later. In
        // "a.jpg --flag b.jpg" the run ends at the flag with the argument filled by a.jpg, and
        // b.jpg then becomes an extra.
        Words taken(run.begin() + static_cast<std::ptrdiff_t>(next), run.end());
        // Called only for its type and choice checks; the result is dropped and the words are
        // stored as typed.
        for (const auto& w : taken) convert(level, a, w);
        out.set(a.dest, taken);
        next = run.size();
      } else {
        out.set(a.dest, convert(level, a, run[next++]));
      }
    }
    for (; next < run.size(); ++next) extras.push_back(run[next]);
  }
  // All unfilled required positionals are gathered, so one message names them together.
  Words missing;
  for (std::size_t k = 0; k < p.arguments.size(); ++k) {
    const Argument& a = p.arguments[k];
    if (a.kind == ArgKind::Positional && a.arity != Arity::ZeroOrOne && !filled[k]) missing.push_back(a.dest);
  }
  if (!missing.empty()) usage_error(p, level.path, "the following arguments are required: " + join(missing, ", "));
}

}  // namespace

std::string format_usage(const Parser& parser, const Words& path) {
  return "usage: " + usage_body(parser, path, help_width()) + "\n";
}

std::string format_help(const Parser& p, const Words& path) {
  const int width = help_width();
  std::vector<Row> positional_rows;
  std::vector<Row> option_rows{{"-h, --help", "show this help message and exit", 2}};
  std::vector<Row> command_rows;
  if (p.version_option) option_rows.push_back({"--version", "show program's version number and exit", 2});
  for (const auto& a : p.arguments)
    (a.kind == ArgKind::Positional ? positional_rows : option_rows).push_back({invocation(a), a.help, 2});
  if (!p.commands_dest.empty()) {
    // The braces row lists each visible command; the indented rows below it add only those that
    // have help text.
    command_rows.push_back({braced(visible_command_words(p)), "", 2});
    for (const auto& c : p.commands)
      if (!c.hidden && !c.help.empty()) command_rows.push_back({c.name, c.help, 4});
  }
  int longest = 0;
  for (const auto* rows : {&positional_rows, &option_rows, &command_rows})
    for (const auto& r : *rows) longest = std::max(longest, static_cast<int>(r.invocation.size()) + r.indent);
  // The help column starts two past the longest invocation, but no further than 24 and, on narrow
  // terminals, width - 20. With only "-h, --help" at indent 2 the longest is 12 and the column is
  // 14; at width 30 it drops to 10 and the help moves below the invocation.
  const int help_position = std::min(longest + 2, std::min(24, std::max(width - 20, 2 * 2)));

  std::vector<std::string> sections{format_usage(p, path)};
  if (!p.description.empty()) sections.push_back(trim_blank_lines(p.description) + "\n");
  if (!positional_rows.empty())
    sections.push_back(format_rows("positional arguments", positional_rows, help_position, width));
  sections.push_back(format_rows("options", option_rows, help_position, width));
  if (!command_rows.empty()) sections.push_back(format_rows(p.commands_title, command_rows, help_position, width));
  if (!p.epilog.empty()) sections.push_back(trim_blank_lines(p.epilog) + "\n");
  std::string out;
  // Each section ends in a newline, so the one added between them makes a single blank line.
  for (std::size_t k = 0; k < sections.size(); ++k) out += (k ? "\n" : "") + sections[k];
  return out;
}

// Stop does not leave this function. On Stop the partly filled args are discarded and only the
// status is returned.
ParseOutcome parse_command_line(const Parser& root, const Words& words, const std::string& version_text) {
  ParsedArgs args;
  Words extras;
  bool after_dashes = false;
  try {
    parse_level(Level{root, {}}, words, 0, args, extras, after_dashes, version_text);
    // Extras are judged after every level has finished, so an error found inside a level is
    // reported instead of them. The usage shown is the top level's, even if the words followed a
    // sub-command.
    if (!extras.empty()) usage_error(root, {}, "unrecognized arguments: " + join(extras, " "));
  } catch (const Stop& stop) {
    return ParseExit{stop.status};
  }
  return args;
}

}  // namespace vantoria::cli
