// The command line: flags::Parse and flags::Report on arguments split from
// the input at NUL bytes, checked against a model of the command-line rules
// (dashes, "=" values, the next argument as value, help, the three errors).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.h"

namespace {

// The only option the set defines. Any other name is either help or an error.
constexpr std::string_view kOption = "rotate-aes-key";

// The expected outcome: its kind, the error line when the kind is kError, the last value given for
// the option, and the index of the first argument not used by the flags.
struct Model {
  flags::Outcome::Kind kind = flags::Outcome::Kind::kParsed;
  std::string error;
  std::optional<std::string> value;
  std::size_t rest = 0;
};

// An argument ends the flags when it is shorter than two bytes or does not start with '-'. "--" is
// used up and ends them too. Example: {"-rotate-aes-key", "k", "x"} gives the value "k" and a rest
// of 2.
Model Expect(const std::vector<std::string_view>& args) {
  Model m;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    // One dash and two dashes are accepted alike. "---x" leaves a name that starts with '-', which
    // is bad syntax.
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (a == "--") {
      ++i;
      break;
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      m.kind = flags::Outcome::Kind::kError;
      m.error = "bad flag syntax: " + std::string(a);
      return m;
    }
    std::optional<std::string_view> value;
    // The value after "=" may be empty, so "-rotate-aes-key=" sets an empty string and does not
    // take the next argument.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != kOption) {
      // Help ends parsing at once, whatever follows it. An unknown name is reported without its
      // "=value".
      m.kind = name == "h" || name == "help" ? flags::Outcome::Kind::kHelp : flags::Outcome::Kind::kError;
      if (m.kind == flags::Outcome::Kind::kError) m.error = "flag provided but not defined: -" + std::string(name);
      return m;
    }
    // Without "=", the next argument becomes the value, even when it starts with '-'.
    if (!value) {
      if (i + 1 == args.size()) {
        m.kind = flags::Outcome::Kind::kError;
        m.error = "flag needs an argument: -rotate-aes-key";
        return m;
      }
      value = args[++i];
    }
    // Each later occurrence overwrites the earlier one, so the last value wins.
    m.value = std::string(*value);
  }
  m.rest = i;
  return m;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  // Splits at every NUL, and the loop runs while start is at most the size. Example: "a\0" gives
  // {"a", ""}, because the empty piece after a final NUL is kept.
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    args.push_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  // Empty input would otherwise yield one empty argument. Clearing the list makes it mean no
  // arguments.
  if (input.empty()) args.clear();

  const flags::FlagSet set{
      "kestrum", {{std::string(kOption), "New 32 bytes AES-256 key used to make a rotation (replace the old one)"}}};
  const flags::Outcome got = flags::Parse(set, args);
  const Model want = Expect(args);

  if (got.kind != want.kind) Fail("outcome kind differs from the rules");
  if (got.kind == flags::Outcome::Kind::kError && got.error != want.error) Fail("error line differs");
  if (got.kind == flags::Outcome::Kind::kParsed) {
    if (got.rest != want.rest) Fail("parsing stopped at another argument");
    // The value is compared with "" when the model saw none, so a missing option and an empty
    // value count as equal here.
    if (got.Value(kOption) != want.value.value_or("")) Fail("option value differs (last value wins)");
    // The values may hold the one defined option at most.
    if (got.values.size() > 1) Fail("a value for an option that is not defined");
  }

  std::ostringstream err;
  // The status must be empty for a parsed line, 0 for help, and 2 for an error. An error's line is
  // written before the usage text.
  const std::optional<int> status = flags::Report(set, got, err);
  const std::string usage = flags::Usage(set);
  switch (got.kind) {
    case flags::Outcome::Kind::kParsed:
      if (status || !err.str().empty()) Fail("a parsed command line must write nothing and go on");
      break;
    case flags::Outcome::Kind::kHelp:
      if (status != 0 || err.str() != usage) Fail("help must write the usage text and end with 0");
      break;
    case flags::Outcome::Kind::kError:
      if (status != 2 || err.str() != got.error + "\n" + usage)
        Fail("an error must write its line, the usage text and end with 2");
      break;
  }
  return 0;
}
