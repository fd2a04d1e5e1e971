/*
 * Parses arguments against a FlagSet into an Outcome, prints usage and chooses an exit status, and
 * can overwrite values inside argv. Parse records each value's place by its index in the list that
 * ArgsOf builds, so WipeValues adds one to that index to reach argv.
 */
#include "flags/flags.h"

#include <algorithm>

namespace flags {
namespace {

// Exact-name linear search; the first option with that name wins.
const StringOption* Find(const FlagSet& set, std::string_view name) {
  for (const StringOption& o : set.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

Outcome Fail(std::string line, std::size_t rest) {
  Outcome out;
  out.kind = Outcome::Kind::kError;
  out.error = std::move(line);
  out.rest = rest;
  return out;
}

}  // namespace

std::string_view Outcome::Value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string_view() : std::string_view(it->second);
}

Outcome Parse(const FlagSet& set, std::span<const std::string_view> args) {
  Outcome out;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // A lone "-" or an argument without a dash ends parsing and is left unconsumed.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      // "--" is consumed, so rest points past it.
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=v"; rest is the index of the bad argument.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + std::string(arg), i);
    }
    ++i;
    std::optional<std::string_view> value;
    Outcome::Place place{std::string(), i - 1, 0};
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      // For "--key=abc": dashes 2, eq 3, so offset 2+3+1 = 6, which points at 'a'.
      place.offset = dashes + eq + 1;
    }
    if (Find(set, name) == nullptr) {
      // Help is asked for only when no option has that name.
      if (name == "h" || name == "help") {
        Outcome help;
        help.kind = Outcome::Kind::kHelp;
        help.rest = i;
        return help;
      }
      return Fail("flag provided but not defined: -" + std::string(name), i);
    }
    if (!value) {
      // A flag at the very end that needs a separate value fails with rest equal to args.size().
      if (i == args.size()) return Fail("flag needs an argument: -" + std::string(name), i);
      place.arg = i;
      value = args[i++];
    }
    place.name = std::string(name);
    out.places.push_back(std::move(place));
    // A repeated option keeps its last value here, while places keeps every occurrence.
    out.values.insert_or_assign(std::string(name), std::string(*value));
  }
  out.rest = i;
  return out;
}

std::string Usage(const FlagSet& set) {
  std::vector<const StringOption*> sorted;
  for (const StringOption& o : set.options) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const StringOption* a, const StringOption* b) { return a->name < b->name; });
  std::string out = "Usage of " + set.program + ":\n";
  for (const StringOption* o : sorted) {
    out += "  -" + o->name + " string\n    \t";
    for (char c : o->help) {
      out += c;
      // Each line of a multi-line help text gets the same indent.
      if (c == '\n') out += "    \t";
    }
    out += '\n';
  }
  return out;
}

std::optional<int> Report(const FlagSet& set, const Outcome& outcome, std::ostream& err) {
  switch (outcome.kind) {
    case Outcome::Kind::kParsed: return std::nullopt;
    case Outcome::Kind::kHelp: err << Usage(set) << std::flush; return 0;
    case Outcome::Kind::kError: err << outcome.error << '\n' << Usage(set) << std::flush; return 2;
  }
  // Reached only for a kind outside the enum; it is treated like an error.
  return 2;
}

std::vector<std::string_view> ArgsOf(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void WipeValues(const Outcome& outcome, std::string_view name, int argc, char** argv) {
  for (const Outcome::Place& place : outcome.places) {
    if (place.name != name) continue;
    // Place indexes skip the program path, so argv is one index further on.
    const std::size_t index = place.arg + 1;
    if (index >= static_cast<std::size_t>(argc) || argv[index] == nullptr) continue;
    char* arg = argv[index];
    const std::size_t size = std::char_traits<char>::length(arg);
    // Starting at offset leaves a "-name=" prefix intact and replaces only the value.
    for (std::size_t i = place.offset; i < size; ++i) arg[i] = 'x';
  }
}

}  // namespace flags
