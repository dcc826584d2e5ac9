// The command tree and its parser: argument vectors to fields, usage errors, help texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_row.hpp"
#include "cli/parser.hpp"
#include "cli/tree.hpp"

namespace vantoria::cli {
namespace {

// Feeds argument vectors to the command-line parser and checks the resulting fields, the error
// texts and the help texts, in process. parse captures both streams and flattens the parser's two
// possible results into one Outcome, and show turns a field into text so that tables can list
// expected values as strings. Further tests walk the command rows to tie parser, handler and usage
// text together, and build a small row of their own to check how options fill a struct. That last
// test passes its result through a global, which has to be reset before each run.
struct Outcome {
  std::optional<ParsedArgs> args;
  int status = 0;
  std::string out;
  std::string err;
};

// Clears COLUMNS so that the expected line breaks do not depend on the caller's terminal. The
// status stays 0 after a successful parse, just as it is for help, so a test has to look at args
// to tell the two apart.
Outcome parse(const Words& words) {
  ::unsetenv("COLUMNS");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ParseOutcome o = parse_command_line(command_tree(), words, version_line());
  Outcome result;
  result.out = testing::internal::GetCapturedStdout();
  result.err = testing::internal::GetCapturedStderr();
  // The parser returns either fields or a request to exit, never both, so args stays empty
  // whenever help, a version text or an error was printed.
  if (auto* a = std::get_if<ParsedArgs>(&o))
    result.args = *a;
  else
    result.status = std::get<ParseExit>(o).status;
  return result;
}

// Keeps the type visible in the text: strings get quotes, doubles an f, and numbers stay bare. A
// port parsed as text would show '8001' instead of 8001 and fail the comparison. Doubles have six
// decimals, so 0.5 becomes f0.500000.
std::string show(const Value& v) {
  struct {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return "f" + std::to_string(d); }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(const Words& w) const {
      std::string out = "[";
      // The text is just "[" before the first word, so its size is 1 and no comma is added; from
      // then on one goes in front of each word, as in [a.jpg,b.jpg].
      for (const auto& s : w) out += (out.size() > 1 ? "," : "") + s;
      return out + "]";
    }
  } visit;
  return std::visit(visit, v);
}

// Lists only the fields a case cares about; other fields of the same command are not compared.
struct FieldCase {
  Words words;
  std::map<std::string, std::string> expected;  // dest -> shown value
};

TEST(CommandTree, ArgumentVectorsGiveFields) {
  // Rules shown by the rows: a repeated option keeps its last value, so 0.7 then " 0.2 " gives
  // 0.2, with the spaces ignored. A unique prefix such as --conf is enough. Underscores may sit
  // between digits, so 1_6 is 16. After "--" every word is a value, even one starting with a dash.
  // A short option may carry its value, as in -n5. --workers and --threads fill the same field,
  // and `read` defaults region to univ while `server detect` leaves it None.
  const FieldCase cases[] = {
      {{"read", "a.jpg"},
       {{"command", "'read'"},
        {"input", "[a.jpg]"},
        {"detector_model", "'640p_fp32'"},
        {"ocr_model", "'fp32'"},
        {"region", "'univ'"},
        {"detector_version", "'v17'"},
        {"backend", "'cpu'"},
        {"confidence", "f0.500000"},
        {"output", "None"},
        {"json", "None"}}},
      {{"read", "a.jpg", "b.jpg", "--conf", "0.3"}, {{"input", "[a.jpg,b.jpg]"}, {"confidence", "f0.300000"}}},
      {{"read", "--confidence=0.7", "a.jpg", "--confidence", " 0.2 "},
       {{"confidence", "f0.200000"}, {"input", "[a.jpg]"}}},
      {{"read", "a.jpg", "--confidence", "-.5"}, {{"confidence", "f-0.500000"}}},
      {{"read", "a.jpg", "--confidence", "1_0"}, {{"confidence", "f10.000000"}}},
      {{"read", "--region", "kr", "--", "-dash.jpg"}, {{"input", "[-dash.jpg]"}, {"region", "'kr'"}}},
      {{"read", "a.jpg", "--", "--b.jpg", "-c.jpg"}, {{"input", "[a.jpg,--b.jpg,-c.jpg]"}}},
      {{"read", "a.jpg", "--backend", "directml", "--output", "o.png", "--json=r.json"},
       {{"backend", "'directml'"}, {"output", "'o.png'"}, {"json", "'r.json'"}}},
      {{"gpu-setup"}, {{"command", "'gpu-setup'"}, {"gpu_target", "'cuda'"}}},
      {{"gpu-setup", "directml"}, {{"gpu_target", "'directml'"}}},
      {{"mmc-backend"}, {{"backend", "None"}, {"host", "None"}, {"port", "None"}}},
      {{"mmc-backend", "--port", "8001", "local"}, {{"backend", "'local'"}, {"port", "8001"}}},
      {{"mmc-uninstall", "--all", "--models-only", "-y"}, {{"all", "True"}, {"models_only", "True"}, {"yes", "True"}}},
      {{"mmc-setup", "--llama-var", "vulkan", "--skip"},
       {{"llama_variant", "'vulkan'"}, {"skip_llama", "True"}, {"no_download", "False"}}},
      {{"server"}, {{"command", "'server'"}, {"server_command", "None"}}},
      {{"server", "logs"}, {{"server_command", "'logs'"}, {"lines", "50"}, {"follow", "False"}}},
      {{"server", "logs", "-n5", "-f"}, {{"lines", "5"}, {"follow", "True"}}},
      {{"server", "logs", "--lines=20", "-n", "7"}, {{"lines", "7"}}},
      {{"server", "stop", "-f", "--port", "8001", "--pid", "42", "--all"},
       {{"force", "True"}, {"target_port", "8001"}, {"target_pid", "42"}, {"stop_all", "True"}}},
      {{"server", "start", "--workers", "8", "-d"}, {{"threads", "8"}, {"daemon", "True"}, {"config", "None"}}},
      {{"server", "restart", "--threads", "1_6"}, {{"threads", "16"}, {"host", "None"}}},
      {{"server", "detect", "a.jpg", "b.jpg", "--mmc"},
       {{"images", "[a.jpg,b.jpg]"}, {"mmc", "True"}, {"region", "None"}}},
      {{"server", "region"}, {{"name", "None"}}},
      {{"server", "region", "korea", "--port", "8002"}, {{"name", "'korea'"}, {"port", "8002"}}},
      {{"server", "run", "--host", "127.0.0.1", "--port", "8080", "--config", "c.yaml", "--threads", "2"},
       {{"server_command", "'run'"},
        {"host", "'127.0.0.1'"},
        {"port", "8080"},
        {"config", "'c.yaml'"},
        {"threads", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Outcome o = parse(c.words);
    ASSERT_TRUE(o.args) << o.err;
    // A successful parse must be silent on both streams.
    EXPECT_EQ(o.out + o.err, "");
    for (const auto& [dest, shown] : c.expected) {
      const Value* v = o.args->find(dest);
      // Has to stop the test, because the next line dereferences the pointer.
      ASSERT_NE(v, nullptr) << dest;
      EXPECT_EQ(show(*v), shown) << dest;
    }
  }
  // Fields of commands not chosen do not exist.
  const Outcome o = parse({"server", "status"});
  ASSERT_TRUE(o.args);
  // `input` belongs to `read` and `host` to other server commands. Asking for them must report
  // absence rather than a default value.
  EXPECT_FALSE(o.args->has("input"));
  EXPECT_FALSE(o.args->has("host"));
}

// A word that reads as a negative number is a value, not an option, at any length (a long one
// once overflowed the stack of the matcher that told them apart).
TEST(CommandTree, NegativeNumbersAreValuesAtAnyLength) {
  // One dash and 200000 digits. The word ends up in `input`, a list of strings, so its size as a
  // number does not matter.
  const std::string long_number = "-" + std::string(200000, '7');
  for (const std::string& word : {std::string("-7"), std::string("-.5"), std::string("-12.25"), long_number}) {
    // Shows the first 20 characters only, to keep a failure message readable for the long word.
    SCOPED_TRACE(word.substr(0, 20));
    const Outcome o = parse({"read", "a.jpg", word});
    ASSERT_TRUE(o.args) << o.err;
    EXPECT_EQ(show(*o.args->find("input")), "[a.jpg," + word + "]");
  }
  // These miss the accepted shape of digits with an optional fraction: a point with nothing after
  // it, a second point, an exponent, a letter. Each is therefore read as an unknown option and
  // rejected.
  for (const std::string& word : {std::string("-1."), std::string("-1.2.3"), std::string("-1e5"), std::string("-x")}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(parse({"read", "a.jpg", word}).status, 2);
  }
}

// The two texts also show which parser complains: a bad value is reported by the command's own
// parser, while leftover words are reported by the top-level one.
struct ErrorCase {
  Words words;
  std::string usage;    // start of the stderr usage line
  std::string message;  // the error line
};

TEST(CommandTree, UsageErrorsGoToStderrWithStatus2) {
  // Some rows depend on how words are consumed. In `server --port 1 health`, `server` has no
  // --port, so the option is set aside and "1" is tried as the command. In `read a.jpg --region kr
  // b.jpg`, the file list closes at the first option, so b.jpg is left over. --o is refused
  // because three options start with it. nan and -inf are refused although they are floating-point
  // texts. Choices are case-sensitive, so CPU is not cpu. Hidden commands do not appear in the
  // lists of choices.
  const ErrorCase cases[] = {
      {{"--bogus"}, "usage: vantoria-anpr [-h]", "vantoria-anpr: error: unrecognized arguments: --bogus"},
      {{"read"},
       "usage: vantoria-anpr read [-h]",
       "vantoria-anpr read: error: the following arguments are required: input"},
      {{"gpu-setup", "metal"},
       "usage: vantoria-anpr gpu-setup",
       "vantoria-anpr gpu-setup: error: argument gpu_target: invalid choice: 'metal' (choose from 'cuda', 'gpu', "
       "'directml', 'cpu')"},
      {{"test-api", "x.jpg"},
       "usage: vantoria-anpr [-h]",
       "vantoria-anpr: error: argument command: invalid choice: 'test-api' (choose from 'config', 'gpu-info', "
       "'gpu-setup', 'model-info', 'version', 'mmc-setup', 'mmc-backend', 'mmc-uninstall', 'read', 'server')"},
      {{"read", "x.jpg", "--o", "y"},
       "usage: vantoria-anpr read",
       "vantoria-anpr read: error: ambiguous option: --o could match --ocr-model, --ocr-version, --output"},
      {{"server", "--port", "1", "health"},
       "usage: vantoria-anpr server",
       "vantoria-anpr server: error: argument server_command: invalid choice: '1' (choose from 'start', 'stop', "
       "'restart', 'status', 'token', 'list', 'upgrade', 'logs', 'detect', 'health', 'mmc', 'region')"},
      {{"read", "a.jpg", "--region", "kr", "b.jpg"},
       "usage: vantoria-anpr [-h]",
       "vantoria-anpr: error: unrecognized arguments: b.jpg"},
      {{"read", "a.jpg", "--confidence", "nan"},
       "usage: vantoria-anpr read",
       "vantoria-anpr read: error: argument --confidence: invalid float value: 'nan'"},
      {{"read", "a.jpg", "--confidence=-inf"},
       "usage: vantoria-anpr read",
       "vantoria-anpr read: error: argument --confidence: invalid float value: '-inf'"},
      {{"read", "a.jpg", "--confidence", "high"},
       "usage: vantoria-anpr read",
       "vantoria-anpr read: error: argument --confidence: invalid float value: 'high'"},
      {{"server", "start", "--port", "0x1F"},
       "usage: vantoria-anpr server start",
       "vantoria-anpr server start: error: argument --port: invalid int value: '0x1F'"},
      {{"server", "restart", "--workers", "2.5"},
       "usage: vantoria-anpr server restart",
       "vantoria-anpr server restart: error: argument --workers/--threads: invalid int value: '2.5'"},
      {{"read", "a.jpg", "--ocr-version", "v16"},
       "usage: vantoria-anpr read",
       "vantoria-anpr read: error: argument --ocr-version: invalid choice: 'v16' (choose from 'v17')"},
      {{"read", "a.jpg", "--backend", "CPU"},
       "usage: vantoria-anpr read",
       "vantoria-anpr read: error: argument --backend: invalid choice: 'CPU' (choose from 'cpu', 'cuda', 'directml')"},
      {{"server", "start", "--h"},
       "usage: vantoria-anpr server start",
       "vantoria-anpr server start: error: ambiguous option: --h could match --help, --host"},
      {{"server", "logs", "-n"},
       "usage: vantoria-anpr server logs",
       "vantoria-anpr server logs: error: argument --lines/-n: expected one argument"},
      {{"read", "a.jpg", "--json", "--region", "kr"},
       "usage: vantoria-anpr read",
       "vantoria-anpr read: error: argument --json: expected one argument"},
      {{"server", "start", "--daemon=yes"},
       "usage: vantoria-anpr server start",
       "vantoria-anpr server start: error: argument --daemon/-d: ignored explicit argument 'yes'"},
      {{"server", "logs", "-n", "5", "--all"},
       "usage: vantoria-anpr [-h]",
       "vantoria-anpr: error: unrecognized arguments: --all"},
      {{"server", "detect", "--mmc"},
       "usage: vantoria-anpr server detect",
       "vantoria-anpr server detect: error: the following arguments are required: images"},
      {{"gpu-setup", "cuda", "cpu"}, "usage: vantoria-anpr [-h]", "vantoria-anpr: error: unrecognized arguments: cpu"},
      {{"server", "stop", "--port"},
       "usage: vantoria-anpr server stop",
       "vantoria-anpr server stop: error: argument --port: expected one argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Outcome o = parse(c.words);
    EXPECT_FALSE(o.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(c.usage, 0), 0u) << o.err;
    // The leading line break proves that the message starts a line of its own, after the usage
    // text.
    EXPECT_NE(o.err.find("\n" + c.message + "\n"), std::string::npos) << o.err;
    // The message must also come last, with exactly one line break after it.
    EXPECT_EQ(o.err.substr(o.err.size() - c.message.size() - 1), c.message + "\n") << o.err;
  }
}

TEST(CommandTree, VersionAndHelpGoToStdoutWithStatus0) {
  // --vers works because no other top-level option begins with it.
  for (const Words& words : {Words{"--version"}, Words{"--vers"}}) {
    const Outcome o = parse(words);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Vantoria ANPR CLI v" + std::string(package_version()) + "\n");
    EXPECT_EQ(o.err, "");
  }
  // Help on every parser, named by its full command path, even after an unknown word.
  const std::pair<Words, std::string> helps[] = {
      {{"-h"}, "usage: vantoria-anpr [-h] [--version]"},
      {{"read", "--bogus", "--help"}, "usage: vantoria-anpr read [-h]"},
      {{"server", "start", "-h"}, "usage: vantoria-anpr server start [-h]"},
      {{"server", "logs", "--he"}, "usage: vantoria-anpr server logs [-h] [--lines LINES] [--follow]"},
      {{"mmc-uninstall", "-h"}, "usage: vantoria-anpr mmc-uninstall [-h] [--all] [--models-only] [-y]"},
  };
  // In `read --bogus --help` the help wins, because unknown words are reported only once parsing
  // is finished. --he is enough for `server logs`, whereas --h is ambiguous for `server start`,
  // which also has --host.
  for (const auto& [words, usage] : helps) {
    SCOPED_TRACE(testing::PrintToString(words));
    const Outcome o = parse(words);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.rfind(usage, 0), 0u) << o.out;
  }
}

// `read` is accepted and stands in the braces, but gets no line of its own in the command list.
TEST(CommandTree, TopLevelHelpListsCommandsWithReadOnlyInBraces) {
  const Outcome o = parse({"--help"});
  // Compared in full, so column positions and wrapping count too. Descriptions start after 24
  // columns. The mmc-setup line ends at column 77, since adding " model" would take it to 83, and
  // the word moves to an indented line.
  EXPECT_EQ(o.out,
            "usage: vantoria-anpr [-h] [--version]\n"
            "                     "
            "{config,gpu-info,gpu-setup,model-info,version,mmc-setup,mmc-backend,mmc-uninstall,read,server}\n"
            "                     ...\n"
            "\n"
            "Vantoria ANPR CLI - License Plate Detection and Recognition\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  --version             show program's version number and exit\n"
            "\n"
            "Available commands:\n"
            "  {config,gpu-info,gpu-setup,model-info,version,mmc-setup,mmc-backend,mmc-uninstall,read,server}\n"
            "    config              Interactive credential configuration\n"
            "    gpu-info            Display GPU/CUDA information\n"
            "    gpu-setup           Install/switch GPU backend (cuda, directml, cpu)\n"
            "    model-info          Show available models, regions, and backends\n"
            "    version             Show version information\n"
            "    mmc-setup           Install local MMC deps and download the on-device VLM\n"
            "                        model\n"
            "    mmc-backend         View/switch MMC backend (cloud | local)\n"
            "    mmc-uninstall       Cleanly remove the on-device MMC llama-server and/or\n"
            "                        model\n"
            "    server              Manage ANPR REST API server\n");
}

TEST(CommandTree, ServerHelpShowsTwelveWordsAndTheEpilogAsWritten) {
  const Outcome o = parse({"server", "--help"});
  const std::string help = o.out;
  // Twelve words: `run` is parsed but left out here and, as checked below, out of the help text.
  const std::string braces = "{start,stop,restart,status,token,list,upgrade,logs,detect,health,mmc,region}";
  EXPECT_EQ(help.rfind("usage: vantoria-anpr server [-h]\n                            " + braces + "\n", 0), 0u)
      << help;
  EXPECT_EQ(help.find(" run "), std::string::npos);
  EXPECT_EQ(help.find(",run"), std::string::npos);
  EXPECT_NE(help.find("Server commands:\n  " + braces + "\n    start               Start the ANPR server\n"),
            std::string::npos);
  const std::string server_help = SERVER_HELP;
  // The first paragraph of SERVER_HELP is its own usage text, so the epilog begins after the first
  // blank line. A line break is added because the constant does not include the final one that the
  // help prints.
  const std::string epilog = server_help.substr(server_help.find("\n\n") + 2) + "\n";
  // Sizes are unsigned, so the subtractions below would wrap round if the help were shorter than
  // the epilog.
  ASSERT_GT(help.size(), epilog.size());
  // An exact match at the end shows that the epilog keeps its own line breaks and is not wrapped
  // again like the descriptions.
  EXPECT_EQ(help.substr(help.size() - epilog.size()), epilog);
  EXPECT_EQ(help.substr(help.size() - epilog.size() - 2, 2), "\n\n");
  EXPECT_EQ(server_help.find(" run "), std::string::npos);
}

// The rows are the one declaration of a command: every word the parser accepts reaches its row's
// handler, and the `server` usage text lists exactly the rows given a line there.
TEST(CommandTree, EveryParsedWordReachesItsRow) {
  // Counts the server rows that have a usage line, so the checks inside the loop cannot pass
  // merely because no row reached them.
  std::size_t listed = 0;
  for (const auto& top : command_rows()) {
    ASSERT_NE(top.handler, nullptr) << top.parser.name;
    Words words{top.parser.name};
    // These two commands require a file argument; without one the parse would end in a usage error
    // and no row would be chosen.
    if (top.parser.name == "runtime-probe" || top.parser.name == "read") words.push_back("x.jpg");
    const Outcome o = parse(words);
    ASSERT_TRUE(o.args) << top.parser.name << o.err;
    // Compares addresses, not contents, so command_rows has to hand out the same stored rows on
    // every call.
    EXPECT_EQ(chosen_command(*o.args), &top);
    // A hidden command still parses and reaches its handler, but is_command_word does not count it
    // as a command.
    EXPECT_EQ(is_command_word(top.parser.name), !top.parser.hidden);
    // At the top level no row handles signals itself; the one that does is a subcommand, checked
    // below.
    EXPECT_FALSE(top.own_signals) << top.parser.name;
    for (const auto& sub : top.subcommands) {
      ASSERT_NE(sub.handler, nullptr) << sub.parser.name;
      Words sub_words{top.parser.name, sub.parser.name};
      // `detect` requires at least one image, for the same reason as the file argument above.
      if (sub.parser.name == "detect") sub_words.push_back("car.jpg");
      const Outcome o = parse(sub_words);
      ASSERT_TRUE(o.args) << sub.parser.name << o.err;
      EXPECT_EQ(chosen_command(*o.args), &sub);
      // Only the foreground server takes Ctrl-C and SIGTERM as its own shut-down signals.
      EXPECT_EQ(sub.own_signals, sub.parser.name == "run") << sub.parser.name;
      // A row without a section, such as `run`, has no line in the usage text, so it is neither
      // searched for nor counted.
      if (sub.section == ServerSection::None) continue;
      ++listed;
      // Names are padded to 9 characters: "start" gets 4 spaces and "upgrade" gets 2. A name
      // longer than 9 would make the unsigned subtraction wrap, so this layout sets the limit for
      // new server commands.
      EXPECT_NE(SERVER_HELP.find("\n  " + sub.parser.name + std::string(9 - sub.parser.name.size(), ' ') + sub.summary +
                                 "\n"),
                std::string::npos)
          << sub.parser.name;
    }
  }
  // Has to be changed together with the rows: a new listed command raises it, and one that loses
  // its section lowers it.
  EXPECT_EQ(listed, 12u);
  EXPECT_FALSE(is_command_word("nothing"));
}

// A row fills its command's options struct: each member from its own option, converted to the
// member's type; an absent option leaves the member's default, which is also the parser's default
// and the one a shown() help line names.
struct ProbeOptions {
  Words files;
  // Optional members have no default to show, so an absent option stays distinguishable from any
  // value the user could type.
  std::optional<std::string> mode;
  std::string variant = "auto";
  std::optional<std::int64_t> port;
  std::int64_t lines = 50;
  double ratio = 0.5;
  bool quick = false;
};
// Empty means that the handler has not run since the last reset, which is how the test sees that a
// parse error stops before the handler.
std::optional<ProbeOptions> g_probed;
// Stores a copy, so the checks do not depend on how long the options passed to the handler live.
void probe(const ProbeOptions& o) { g_probed = o; }

TEST(CommandRows, FillTheOptionsStructOfTheirCommand) {
  using namespace rows;
  using P = ProbeOptions;
  // The member pointer decides the conversion: the same option() call yields text, an integer, a
  // double or a flag according to the member's type. Wrapping it in shown() adds the member's
  // default to the help line, and the braces after "Mode" limit the accepted values.
  const CommandRow r =
      row("probe", "Probe", probe,
          {positional("files", Arity::OneOrMore, &P::files, "Files"),
           option({"--mode"}, "mode", &P::mode, "Mode", {"a", "b"}),
           shown(option({"--variant"}, "variant", &P::variant, "Variant")),
           option({"--port"}, "port", &P::port, "Port"), shown(option({"--lines", "-n"}, "lines", &P::lines, "Lines")),
           shown(option({"--ratio"}, "ratio", &P::ratio, "Ratio")),
           option({"--quick", "-q"}, "quick", &P::quick, "Quick")});
  // A root with this single command keeps the test independent of the real command tree.
  // commands_dest names the field that receives the chosen command word.
  Parser root;
  root.commands_dest = "command";
  root.commands.push_back(r.parser);
  const auto run = [&](const Words& words) {
    // Without the reset, the struct from an earlier run would still be there after a failed parse.
    g_probed.reset();
    testing::internal::CaptureStderr();
    ParseOutcome o = parse_command_line(root, words, "v");
    const std::string err = testing::internal::GetCapturedStderr();
    // Calls the handler only when parsing gave fields; after a usage error the returned stderr
    // text is all there is to check.
    if (const auto* args = std::get_if<ParsedArgs>(&o)) r.handler(*args);
    return err;
  };

  // Gives every option a value other than its default, so a member that was not filled would show.
  // -n7 carries its value attached, and "2" has to arrive as the double 2.0.
  EXPECT_EQ(run({"probe", "x.jpg", "y.jpg", "--mode", "b", "--variant", "cpu", "--port", "8001", "-n7", "--ratio", "2",
                 "-q"}),
            "");
  ASSERT_TRUE(g_probed);
  EXPECT_EQ(g_probed->files, (Words{"x.jpg", "y.jpg"}));
  // Comparing an optional with a plain value is true only when it holds that value, so no separate
  // check for presence is needed.
  EXPECT_EQ(g_probed->mode, "b");
  EXPECT_EQ(g_probed->variant, "cpu");
  EXPECT_EQ(g_probed->port, 8001);
  EXPECT_EQ(g_probed->lines, 7);
  EXPECT_EQ(g_probed->ratio, 2.0);
  EXPECT_TRUE(g_probed->quick);

  // Supplies just the required file, so every other member has to keep the default written in the
  // struct.
  run({"probe", "x.jpg"});
  ASSERT_TRUE(g_probed);
  EXPECT_EQ(g_probed->mode, std::nullopt);
  EXPECT_EQ(g_probed->variant, "auto");
  EXPECT_EQ(g_probed->port, std::nullopt);
  EXPECT_EQ(g_probed->lines, 50);
  EXPECT_EQ(g_probed->ratio, 0.5);
  EXPECT_FALSE(g_probed->quick);

  EXPECT_NE(run({"probe", "x.jpg", "--mode", "c"}).find("invalid choice: 'c'"), std::string::npos);
  // "c" is not among the choices a and b, so the handler must not have been called.
  EXPECT_FALSE(g_probed);

  std::vector<std::string> helps;
  for (const auto& a : r.parser.arguments) helps.push_back(a.help);
  // Options wrapped in shown() get their default appended, written briefly as 0.5 rather than
  // 0.500000. Mode, Port and Quick are not wrapped, and their texts stay as given.
  EXPECT_EQ(helps, (std::vector<std::string>{"Files", "Mode", "Variant (default: auto)", "Port", "Lines (default: 50)",
                                             "Ratio (default: 0.5)", "Quick"}));
}

TEST(CommandTree, OptionHelpShowsPlaceholdersAndChoices) {
  const std::string start = parse({"server", "start", "-h"}).out;
  // The placeholder is the field name in capitals, not the option's own name, and is repeated
  // after each spelling.
  EXPECT_NE(start.find("  --workers THREADS, --threads THREADS\n"), std::string::npos) << start;
  // A flag takes no value, so no placeholder follows either spelling.
  EXPECT_NE(start.find("  --daemon, -d          Run in background\n"), std::string::npos) << start;
  const std::string read = parse({"read", "-h"}).out;
  // Where choices exist, they take the place of the field name as the placeholder.
  EXPECT_NE(read.find("  --backend {cpu,cuda,directml}\n"), std::string::npos) << read;
  EXPECT_NE(read.find("positional arguments:\n  input                 Input image file(s) or directory\n"),
            std::string::npos)
      << read;
  const std::string gpu = parse({"gpu-setup", "-h"}).out;
  // The outer square brackets mark the target as optional: left out, it falls back to cuda, as the
  // field table above expects.
  EXPECT_NE(gpu.find("usage: vantoria-anpr gpu-setup [-h] [{cuda,gpu,directml,cpu}]\n"), std::string::npos) << gpu;
}

}  // namespace
}  // namespace vantoria::cli
