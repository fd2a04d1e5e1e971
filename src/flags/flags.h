// Command-line parsing for text-valued options, written "-name value",
// "-name=value" or with two dashes. Pure functions over plain values; safe
// from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

// A text option whose default is empty.
struct StringOption {
  std::string name;
  std::string help;
};

struct FlagSet {
  std::string program;  // the program path as invoked, for the usage text
  std::vector<StringOption> options;
};

struct Outcome {
  enum class Kind { kParsed, kHelp, kError };

  Kind kind = Kind::kParsed;
  // The options that were given, each with its last value.
  std::map<std::string, std::string, std::less<>> values;
  // kError: the line to write before the usage text, without its line feed.
  std::string error;
  // Index of the first argument left unparsed.
  std::size_t rest = 0;

  // Where a value given to an option lies: the index of its argument and
  // where in that argument it starts. One per value, in command-line order.
  struct Place {
    std::string name;
    std::size_t arg = 0;
    std::size_t offset = 0;
  };
  std::vector<Place> places;

  // The value of option name, or "" when it was not given.
  std::string_view Value(std::string_view name) const;
};

// Parses args, the arguments after the program path. Parsing stops before
// the first argument that does not begin with a dash or is a lone dash, and
// after "--". "-h" and "-help" ask for help unless defined as options.
Outcome Parse(const FlagSet& set, std::span<const std::string_view> args);

// "Usage of <program>:" and, per option in name order, "  -<name> string"
// and a line of four spaces, a tab and the help text. Ends with a line feed.
std::string Usage(const FlagSet& set);

// Writes to err what the outcome calls for: nothing when parsed, the usage
// text for help, the error line and the usage text for an error. Returns the
// exit status the process should end with (0 for help, 2 for an error), or
// nullopt when it should go on.
std::optional<int> Report(const FlagSet& set, const Outcome& outcome, std::ostream& err);

// The arguments after the program path of a process's argv.
std::vector<std::string_view> ArgsOf(int argc, const char* const* argv);

// Overwrites with 'x' every byte of every value that the outcome's parse of
// ArgsOf(argc, argv) gave option name, in argv itself, so that the process's
// command line as others see it (/proc/<pid>/cmdline) no longer holds them.
// The outcome's values are copies and keep them.
void WipeValues(const Outcome& outcome, std::string_view name, int argc, char** argv);

}  // namespace flags
