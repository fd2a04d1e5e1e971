/*
 * Tests the flags parser against a set with one string option named rotate-aes-key. Parse returns
 * an Outcome holding a kind (parsed, help or error), the values found, an error line, and rest,
 * the index of the first unparsed argument. Report writes the error and usage for an Outcome and
 * returns an exit status. WipeValues overwrites the option's values in argv after Parse.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kHelp[] = "New 32 bytes AES-256 key used to make a rotation (replace the old one)";

flags::FlagSet ServiceFlags() {
  return flags::FlagSet{"./kestrum", {{"rotate-aes-key", kHelp}}};
}

constexpr char kServiceUsage[] =
    "Usage of ./kestrum:\n"
    "  -rotate-aes-key string\n"
    "    \tNew 32 bytes AES-256 key used to make a rotation (replace the old one)\n";

using Kind = flags::Outcome::Kind;

struct Case {
  std::vector<std::string_view> args;
  Kind kind;
  std::string value_or_error;  // the option value when parsed, the line on error
  bool given = true;           // whether the option appears among the values
};

// g++ 12 at -O3 warns falsely of overlapping copies in inlined string
// concatenation (-Wrestrict, GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string Show(const std::vector<std::string_view>& args) {
  // Wraps each argument in angle brackets so empty ones stay visible; for example, {"a", ""} shows
  // as "[<a><>]".
  std::string s = "[";
  for (auto a : args) s += "<" + std::string(a) + ">";
  return s + "]";
}
#pragma GCC diagnostic pop

TEST(FlagsParse, Table) {
  // Parsing stops at the first argument that is not an option, at "-", or after "--". Errors
  // always name the option with one dash, even when two were given. Option names are
  // case-sensitive, and a third dash or a name starting with "=" is bad syntax. In {"-x", "-h"}
  // parsing stops at the unknown -x, so help is never reached.
  const Case cases[] = {
      {{}, Kind::kParsed, "", false},
      {{"-rotate-aes-key", "k1"}, Kind::kParsed, "k1"},
      {{"--rotate-aes-key", "k1"}, Kind::kParsed, "k1"},
      {{"-rotate-aes-key=k1"}, Kind::kParsed, "k1"},
      {{"--rotate-aes-key=k1"}, Kind::kParsed, "k1"},
      // Everything after the first "=" is the value.
      {{"-rotate-aes-key=a=b="}, Kind::kParsed, "a=b="},
      {{"-rotate-aes-key="}, Kind::kParsed, ""},
      // The next argument is the value whatever it holds.
      {{"-rotate-aes-key", "-h"}, Kind::kParsed, "-h"},
      {{"-rotate-aes-key", "--"}, Kind::kParsed, "--"},
      {{"-rotate-aes-key", ""}, Kind::kParsed, ""},
      {{"-rotate-aes-key", "-x", "-y"}, Kind::kError, "flag provided but not defined: -y"},
      // The last value wins.
      {{"-rotate-aes-key", "a", "--rotate-aes-key=b"}, Kind::kParsed, "b"},
      // Where parsing ends.
      {{"serve", "-rotate-aes-key", "k"}, Kind::kParsed, "", false},
      {{"-", "-rotate-aes-key", "k"}, Kind::kParsed, "", false},
      {{"--", "-rotate-aes-key", "k"}, Kind::kParsed, "", false},
      {{"--", "-x"}, Kind::kParsed, "", false},
      {{"-rotate-aes-key", "k", "rest", "-x"}, Kind::kParsed, "k"},
      {{"-rotate-aes-key=k", "--", "-x"}, Kind::kParsed, "k"},
      // Help, with one or two dashes and with or without a value.
      {{"-h"}, Kind::kHelp, ""},
      {{"--h"}, Kind::kHelp, ""},
      {{"-help"}, Kind::kHelp, ""},
      {{"--help"}, Kind::kHelp, ""},
      {{"-help=yes"}, Kind::kHelp, ""},
      {{"-h="}, Kind::kHelp, ""},
      {{"-h", "-x"}, Kind::kHelp, ""},
      {{"-rotate-aes-key=k", "-h"}, Kind::kHelp, ""},
      // Errors.
      {{"-x"}, Kind::kError, "flag provided but not defined: -x"},
      {{"--x=1"}, Kind::kError, "flag provided but not defined: -x"},
      {{"-x", "-h"}, Kind::kError, "flag provided but not defined: -x"},
      {{"-Rotate-aes-key", "k"}, Kind::kError, "flag provided but not defined: -Rotate-aes-key"},
      {{"-hh"}, Kind::kError, "flag provided but not defined: -hh"},
      {{"-rotate-aes-key"}, Kind::kError, "flag needs an argument: -rotate-aes-key"},
      {{"--rotate-aes-key"}, Kind::kError, "flag needs an argument: -rotate-aes-key"},
      {{"-rotate-aes-key", "k", "-rotate-aes-key"}, Kind::kError, "flag needs an argument: -rotate-aes-key"},
      {{"---"}, Kind::kError, "bad flag syntax: ---"},
      {{"---rotate-aes-key", "k"}, Kind::kError, "bad flag syntax: ---rotate-aes-key"},
      {{"-="}, Kind::kError, "bad flag syntax: -="},
      {{"--=k"}, Kind::kError, "bad flag syntax: --=k"},
      {{"-=rotate-aes-key"}, Kind::kError, "bad flag syntax: -=rotate-aes-key"},
  };
  const flags::FlagSet set = ServiceFlags();
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.args));
    const flags::Outcome out = flags::Parse(set, c.args);
    ASSERT_EQ(out.kind, c.kind);
    if (c.kind == Kind::kError) {
      EXPECT_EQ(out.error, c.value_or_error);
    } else if (c.kind == Kind::kParsed) {
      EXPECT_EQ(out.Value("rotate-aes-key"), c.value_or_error);
      // When the option is absent, given is false and Value still returns "".
      EXPECT_EQ(out.values.contains("rotate-aes-key"), c.given);
    }
  }
}

// rest is 2 at "serve", and 1 after "--" because "--" itself is consumed. It is 0 for "-", which
// is left unparsed.
TEST(FlagsParse, RestPointsAtFirstUnparsedArgument) {
  const flags::FlagSet set = ServiceFlags();
  const std::vector<std::string_view> a = {"-rotate-aes-key", "k", "serve", "-x"};
  EXPECT_EQ(flags::Parse(set, a).rest, 2u);
  const std::vector<std::string_view> b = {"--", "x"};
  EXPECT_EQ(flags::Parse(set, b).rest, 1u);
  const std::vector<std::string_view> c = {"-", "x"};
  EXPECT_EQ(flags::Parse(set, c).rest, 0u);
}

// A defined "h" option takes -h as an ordinary option, but -help still asks for help.
TEST(FlagsParse, DefinedHelpNameIsAnOrdinaryOption) {
  const flags::FlagSet set{"p", {{"h", "host"}}};
  const std::vector<std::string_view> args = {"-h", "example"};
  const flags::Outcome out = flags::Parse(set, args);
  ASSERT_EQ(out.kind, Kind::kParsed);
  EXPECT_EQ(out.Value("h"), "example");
  const std::vector<std::string_view> help = {"-help"};
  EXPECT_EQ(flags::Parse(set, help).kind, Kind::kHelp);
}

// The command line after WipeValues: every value given to the option is
// overwritten in place, byte for byte; nothing else changes, and arguments
// after the end of parsing are left alone.
TEST(FlagsWipe, OverwritesEveryValueOfTheOptionInArgv) {
  // Each byte of a value becomes 'x', so every argument keeps its length. Values after the end of
  // parsing, like "later" after "rest", are left as they are.
  struct WipeCase {
    std::vector<std::string> argv;  // after the program path
    std::vector<std::string> want;
  };
  const WipeCase cases[] = {
      {{"-rotate-aes-key", "secret-one"}, {"-rotate-aes-key", "xxxxxxxxxx"}},
      {{"--rotate-aes-key", "secret-one"}, {"--rotate-aes-key", "xxxxxxxxxx"}},
      {{"-rotate-aes-key=secret-one"}, {"-rotate-aes-key=xxxxxxxxxx"}},
      {{"--rotate-aes-key=a=b"}, {"--rotate-aes-key=xxx"}},
      {{"-rotate-aes-key", "-h"}, {"-rotate-aes-key", "xx"}},
      {{"-rotate-aes-key="}, {"-rotate-aes-key="}},
      {{"-rotate-aes-key", "first", "--rotate-aes-key=second", "rest", "-rotate-aes-key", "later"},
       {"-rotate-aes-key", "xxxxx", "--rotate-aes-key=xxxxxx", "rest", "-rotate-aes-key", "later"}},
      {{"--", "-rotate-aes-key", "k"}, {"--", "-rotate-aes-key", "k"}},
  };
  const flags::FlagSet set = ServiceFlags();
  for (const WipeCase& c : cases) {
    // argv points into storage so that WipeValues can write into it, and it ends in a null pointer
    // like main's argv.
    std::vector<std::string> storage = {"./kestrum"};
    storage.insert(storage.end(), c.argv.begin(), c.argv.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());
    const auto args = flags::ArgsOf(argc, argv.data());
    const flags::Outcome out = flags::Parse(set, args);
    ASSERT_EQ(out.kind, Kind::kParsed);
    const std::string value(out.Value("rotate-aes-key"));
    flags::WipeValues(out, "rotate-aes-key", argc, argv.data());
    std::vector<std::string> got;
    for (int i = 1; i < argc; ++i) got.emplace_back(argv[i]);
    EXPECT_EQ(got, c.want) << Show(args);
    // The Outcome keeps its own value, so overwriting argv does not change it.
    EXPECT_EQ(out.Value("rotate-aes-key"), value) << "the parsed value is a copy";
  }
}

TEST(FlagsUsage, ServiceUsageText) {
  EXPECT_EQ(flags::Usage(ServiceFlags()), kServiceUsage);
}

// Options are sorted by name, and each line of help text gets its own indented, tab-led line.
TEST(FlagsUsage, OptionsInNameOrderAndMultiLineHelp) {
  const flags::FlagSet set{"/usr/sbin/tool", {{"zeta", "last"}, {"a", "one\ntwo"}}};
  EXPECT_EQ(flags::Usage(set),
            "Usage of /usr/sbin/tool:\n"
            "  -a string\n"
            "    \tone\n"
            "    \ttwo\n"
            "  -zeta string\n"
            "    \tlast\n");
}

// Report returns no status when the program should go on. On help it writes the usage and returns
// 0; on an error it writes the error line, then the usage, and returns 2.
TEST(FlagsReport, WritesAndGivesExitStatus) {
  const flags::FlagSet set = ServiceFlags();
  struct ReportCase {
    std::vector<std::string_view> args;
    std::optional<int> status;
    std::string written;
  };
  const ReportCase cases[] = {
      {{"-rotate-aes-key", "k"}, std::nullopt, ""},
      {{}, std::nullopt, ""},
      {{"--help"}, 0, kServiceUsage},
      {{"-x"}, 2, std::string("flag provided but not defined: -x\n") + kServiceUsage},
      {{"-rotate-aes-key"}, 2, std::string("flag needs an argument: -rotate-aes-key\n") + kServiceUsage},
      {{"---"}, 2, std::string("bad flag syntax: ---\n") + kServiceUsage},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(Show(c.args));
    std::ostringstream err;
    EXPECT_EQ(flags::Report(set, flags::Parse(set, c.args), err), c.status);
    EXPECT_EQ(err.str(), c.written);
  }
}

// ArgsOf skips argv[0]; with argc 0 and a null argv it returns an empty list.
TEST(FlagsArgsOf, SkipsProgramPath) {
  const char* argv[] = {"./kestrum", "-rotate-aes-key", "", "x"};
  const std::vector<std::string_view> args = flags::ArgsOf(4, argv);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "-rotate-aes-key");
  EXPECT_EQ(args[1], "");
  EXPECT_EQ(args[2], "x");
  EXPECT_TRUE(flags::ArgsOf(0, nullptr).empty());
}

}  // namespace
