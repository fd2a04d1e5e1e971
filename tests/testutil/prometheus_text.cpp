/*
 * Parses Prometheus text exposition strictly, in two passes. PreScan first records every TYPE
 * line; Run then walks the text line by line, passing comments to Comment and the rest to Sample,
 * which assigns each sample to a family and resolves _bucket, _sum and _count suffixes through the
 * declared types. Every HELP, TYPE or sample line goes through Enter. When the family changes,
 * Enter checks the histograms of the family being left through FinishFamily, and it refuses a
 * family whose group has already ended. Histo gathers the bucket state of the current family's
 * series for those checks. The first defect ends parsing with an error naming its line.
 */
#include "testutil/prometheus_text.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

namespace testutil {
namespace {

using Labels = std::map<std::string, std::string>;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// A name may not start with a digit; a colon is allowed in metric names only, not in label names.
bool IsNameChar(char c, bool first, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
         (!first && c >= '0' && c <= '9');
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

// Skips leading blanks, then returns the run up to the next blank or the end; an empty token means
// nothing more was on the line.
std::string_view TakeToken(std::string_view& s) {
  SkipBlanks(s);
  std::size_t n = 0;
  while (n < s.size() && !IsBlank(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Unlike TakeToken this skips no blanks, so an empty result means s does not start with a name.
std::string_view TakeName(std::string_view& s, bool colon) {
  std::size_t n = 0;
  while (n < s.size() && IsNameChar(s[n], n == 0, colon)) ++n;
  std::string_view name = s.substr(0, n);
  s.remove_prefix(n);
  return name;
}

// As Go's strconv.ParseFloat reads decimal text, and its spellings of
// infinity and NaN.
std::optional<double> ParseFloat(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto is = [&](const char* word) {
    return digits.size() == std::strlen(word) && ::strncasecmp(digits.data(), word, digits.size()) == 0;
  };
  // With or without a sign, inf and infinity in any letter case are infinities.
  if (is("inf") || is("infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // NaN is accepted only without a sign: digits is as long as s only when no sign was removed.
  if (is("nan") && digits.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  // Requiring a digit or '.' first keeps from_chars from reading its own spellings, so "-nan"
  // fails here.
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.')) {
    return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be the number: "1.5x" fails because from_chars stops before the x.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -v : v;
}

// For messages only: label values are not escaped.
std::string SeriesText(const std::string& name, const Labels& labels) {
  std::string out = name + "{";
  for (const auto& [k, v] : labels) out += k + "=\"" + v + "\",";
  out += "}";
  return out;
}

// Builds a map key for one series. The length before each value keeps values that hold NUL or look
// like further labels from colliding: m with {a="x"} gives m, NUL, a, NUL, 1:x.
std::string SeriesKey(const std::string& name, const Labels& labels) {
  std::string out = name;
  for (const auto& [k, v] : labels) out += '\0' + k + '\0' + std::to_string(v.size()) + ':' + v;
  return out;
}

// Run moves its result out of out_ and leaves its maps filled, so each text needs a fresh Parser,
// as ParsePrometheusText makes.
class Parser {
 public:
  errors::Result<PromText> Run(std::string_view text);

 private:
  // Whether the family's HELP and TYPE lines have been seen, so that a second one of either is
  // refused.
  struct Family {
    bool help = false;
    bool type = false;
  };
  // One series of a histogram, keyed by its labels without le: bucket bounds and counts in text
  // order, the _count value and whether _sum came. last_line is where errors found only at the
  // family's end are reported.
  struct Histogram {
    int last_line = 0;
    std::vector<double> les;
    std::vector<double> counts;
    std::optional<double> count;
    bool sum = false;
  };

  void PreScan(std::string_view text);
  errors::Status Comment(std::string_view s);
  errors::Status Sample(std::string_view s);
  errors::Status ReadLabels(std::string_view& s, Labels& labels);
  errors::Status Enter(const std::string& family);
  errors::Status FinishFamily();
  errors::Status Histo(const std::string& family, std::string_view role, Labels labels, double value);
  errors::Error Bad(std::string_view what) const { return BadAt(line_, what); }
  static errors::Error BadAt(int line, std::string_view what) { return errors::Errorf("line %d: %s", line, what); }

  PromText out_;
  std::map<std::string, std::string> declared_;  // every TYPE line of the text
  std::map<std::string, Family> families_;
  std::string current_;           // the family of the last HELP, TYPE or sample line
  std::set<std::string> closed_;  // families whose group has ended
  // SeriesKey of every sample over the whole text, used to refuse duplicates.
  std::set<std::string> series_;
  std::map<Labels, Histogram> histograms_;  // of the current family
  int line_ = 0;
};

// Records each family's TYPE before the line-by-line pass, so a sample such as x_bucket can be
// assigned to family x. The first TYPE of a name wins, and a last line without a line feed is
// still scanned.
void Parser::PreScan(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(line.size() + 1, text.size()));
    SkipBlanks(line);
    if (line.empty() || line[0] != '#') continue;
    line.remove_prefix(1);
    if (TakeToken(line) != "TYPE") continue;
    std::string_view name = TakeToken(line);
    declared_.emplace(name, TakeToken(line));
  }
}

errors::Result<PromText> Parser::Run(std::string_view text) {
  PreScan(text);
  while (!text.empty()) {
    ++line_;
    const std::size_t end = text.find('\n');
    // Every line, the last included, must end in a line feed; the error counts that unterminated
    // line.
    if (end == std::string_view::npos) return errors::Fail(Bad("no line feed at the end of the text"));
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    SkipBlanks(line);
    if (line.empty()) continue;
    auto status = line[0] == '#' ? Comment(line.substr(1)) : Sample(line);
    if (!status) return errors::Fail(status.error());
  }
  // The last family's histograms are checked here, since no later change of family triggers it.
  if (auto status = FinishFamily(); !status) return errors::Fail(status.error());
  return std::move(out_);
}

// Staying in the current family is free. Moving to another family first checks the histograms of
// the one being left and marks it closed, so its name coming back later fails. current_ starts
// empty, so the first call closes nothing.
errors::Status Parser::Enter(const std::string& family) {
  if (family == current_) return errors::Ok();
  if (closed_.contains(family)) return errors::Fail(Bad("lines of family " + family + " are not together"));
  if (auto status = FinishFamily(); !status) return status;
  if (!current_.empty()) closed_.insert(current_);
  current_ = family;
  return errors::Ok();
}

errors::Status Parser::Comment(std::string_view s) {
  const std::string_view keyword = TakeToken(s);
  if (keyword != "HELP" && keyword != "TYPE") return errors::Ok();
  SkipBlanks(s);
  const std::string name(TakeName(s, true));
  // The name must end at a blank or at the end of the line.
  if (name.empty() || (!s.empty() && !IsBlank(s[0]))) {
    return errors::Fail(Bad("bad metric name in " + std::string(keyword) + " line"));
  }
  if (auto status = Enter(name); !status) return status;
  Family& family = families_[name];
  if (keyword == "HELP") {
    if (family.help) return errors::Fail(Bad("second HELP line for " + name));
    family.help = true;
    SkipBlanks(s);
    std::string help;
    // A backslash may only be followed by another backslash or by n, which becomes a line feed;
    // anything else, or a trailing backslash, is an error.
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\') {
        help += s[i];
      } else if (i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == 'n')) {
        help += s[++i] == 'n' ? '\n' : '\\';
      } else {
        return errors::Fail(Bad("bad escape in HELP text of " + name));
      }
    }
    out_.help[name] = help;
    return errors::Ok();
  }
  if (family.type) return errors::Fail(Bad("second TYPE line for " + name));
  const std::string type(TakeToken(s));
  if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped") {
    return errors::Fail(Bad("unknown type \"" + type + "\" for " + name));
  }
  // The type must be the last token on the line.
  if (!TakeToken(s).empty()) return errors::Fail(Bad("extra text after TYPE line of " + name));
  family.type = true;
  out_.types[name] = type;
  return errors::Ok();
}

// Called with s at '{' and leaves s just after the matching '}'. Blanks may surround names, '='
// and values, and both {} and a trailing comma before '}' are accepted.
errors::Status Parser::ReadLabels(std::string_view& s, Labels& labels) {
  s.remove_prefix(1);  // '{'
  for (;;) {
    SkipBlanks(s);
    if (!s.empty() && s[0] == '}') break;
    const std::string name(TakeName(s, false));
    if (name.empty() || s.empty() || (s[0] != '=' && !IsBlank(s[0]))) return errors::Fail(Bad("bad label name"));
    SkipBlanks(s);
    if (s.empty() || s[0] != '=') return errors::Fail(Bad("no '=' after label " + name));
    s.remove_prefix(1);
    SkipBlanks(s);
    if (s.empty() || s[0] != '"') return errors::Fail(Bad("label value of " + name + " not in double quotes"));
    s.remove_prefix(1);
    std::string value;
    for (;;) {
      if (s.empty()) return errors::Fail(Bad("label value of " + name + " not closed"));
      const char c = s[0];
      s.remove_prefix(1);
      if (c == '"') break;
      if (c != '\\') {
        value += c;
        continue;
      }
      // Only a backslash, a double quote or n may follow a backslash; n becomes a line feed.
      if (s.empty() || (s[0] != '\\' && s[0] != '"' && s[0] != 'n')) {
        return errors::Fail(Bad("bad escape in label value of " + name));
      }
      value += s[0] == 'n' ? '\n' : s[0];
      s.remove_prefix(1);
    }
    if (!labels.emplace(name, value).second) return errors::Fail(Bad("label " + name + " repeated"));
    SkipBlanks(s);
    if (!s.empty() && s[0] == ',') {
      s.remove_prefix(1);
    } else if (s.empty() || s[0] != '}') {
      return errors::Fail(Bad("after the value of label " + name + ": neither ',' nor '}'"));
    }
  }
  s.remove_prefix(1);  // '}'
  return errors::Ok();
}

errors::Status Parser::Sample(std::string_view s) {
  PromSample sample;
  sample.name = TakeName(s, true);
  // A metric name may be followed only by a blank, '{' or the end of the line.
  if (sample.name.empty() || (!s.empty() && !IsBlank(s[0]) && s[0] != '{')) {
    return errors::Fail(Bad("bad metric name"));
  }
  // Blanks between the name and '{' are allowed; when no '{' follows, s keeps its blanks for the
  // check below.
  if (std::string_view after = s; SkipBlanks(after), !after.empty() && after[0] == '{') {
    s = after;
    if (auto status = ReadLabels(s, sample.labels); !status) return status;
  }
  // The value needs a blank before it, so m{a="b"}1 and a bare name both fail.
  if (s.empty() || !IsBlank(s[0])) return errors::Fail(Bad("no blank before the value of " + sample.name));
  const std::string_view value_text = TakeToken(s);
  const std::optional<double> value = ParseFloat(value_text);
  if (!value) return errors::Fail(Bad("bad value \"" + std::string(value_text) + "\""));
  sample.value = *value;
  // The optional timestamp must be a whole 64-bit integer; it is checked but not kept.
  if (const std::string_view stamp = TakeToken(s); !stamp.empty()) {
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ms);
    if (ec != std::errc() || end != stamp.data() + stamp.size()) return errors::Fail(Bad("bad timestamp"));
  }
  if (!TakeToken(s).empty()) return errors::Fail(Bad("extra text after the sample"));

  // Which family the sample belongs to, and as which of its parts.
  std::string family = sample.name;
  std::string_view role;
  auto type = declared_.find(family);
  // A suffix is tried only while the name has no TYPE of its own and no earlier suffix matched. So
  // x_count with its own TYPE line stays its own family. For x declared a summary, x_sum and
  // x_count belong to x, but x_bucket does not.
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (type != declared_.end() || !sample.name.ends_with(suffix)) continue;
    const std::string base = sample.name.substr(0, sample.name.size() - suffix.size());
    auto base_type = declared_.find(base);
    if (base_type != declared_.end() &&
        (base_type->second == "histogram" || (base_type->second == "summary" && suffix != "_bucket"))) {
      family = base;
      role = suffix;
      type = base_type;
    }
  }
  // Once the text has any TYPE line, every sample must belong to a declared family; without any
  // TYPE line, every sample is untyped.
  if (type == declared_.end() && !declared_.empty()) {
    return errors::Fail(Bad("sample " + sample.name + " has no TYPE line"));
  }
  if (auto status = Enter(family); !status) return status;
  // PreScan knows the family's TYPE, but families_ records it only when that line is reached, so a
  // sample placed before its TYPE line fails.
  if (type != declared_.end() && !families_[family].type) {
    return errors::Fail(Bad("sample " + sample.name + " comes before the TYPE line of " + family));
  }
  const std::string_view kind = type == declared_.end() ? "untyped" : std::string_view(type->second);
  // Duplicates are judged by name and full label set, le included, across the whole text.
  if (!series_.insert(SeriesKey(sample.name, sample.labels)).second) {
    return errors::Fail(Bad("duplicate series " + SeriesText(sample.name, sample.labels)));
  }
  // Written as a negation so that NaN fails too.
  if (kind == "counter" && !(sample.value >= 0)) {
    return errors::Fail(Bad("counter " + sample.name + " is negative or NaN"));
  }
  if (kind == "histogram") {
    // Every sample of a histogram family needs one of the three suffixes; the bare family name is
    // refused.
    if (role.empty()) return errors::Fail(Bad("histogram " + family + " has a sample without a suffix"));
    if (auto status = Histo(family, role, sample.labels, sample.value); !status) return status;
  }
  out_.samples.push_back(std::move(sample));
  return errors::Ok();
}

errors::Status Parser::Histo(const std::string& family, std::string_view role, Labels labels, double value) {
  auto le = labels.find("le");
  // Only buckets carry le, and every bucket must.
  if ((role == "_bucket") != (le != labels.end())) {
    return errors::Fail(Bad(family + std::string(role) + (le == labels.end() ? " without" : " with") + " an le label"));
  }
  std::optional<double> bound;
  if (le != labels.end()) {
    bound = ParseFloat(le->second);
    if (!bound || std::isnan(*bound)) return errors::Fail(Bad("bad le \"" + le->second + "\" in " + family));
    // le is dropped from the key so that a series' buckets, _sum and _count share one Histogram.
    labels.erase(le);
  }
  Histogram& h = histograms_[labels];
  h.last_line = line_;
  if (role == "_sum") {
    h.sum = true;
  } else if (role == "_count") {
    h.count = value;
  } else {
    // Bounds must rise strictly and counts may never fall, with NaN failing through the negations.
    // With le 0.1, 1 and +Inf, counts 2, 5, 5 pass, but counts 2, 1 fail.
    if (!h.les.empty() && !(h.les.back() < *bound)) {
      return errors::Fail(Bad("buckets of " + SeriesText(family, labels) + " not in increasing le order"));
    }
    if (!h.counts.empty() && !(h.counts.back() <= value)) {
      return errors::Fail(Bad("buckets of " + SeriesText(family, labels) + " are not cumulative"));
    }
    h.les.push_back(*bound);
    h.counts.push_back(value);
  }
  return errors::Ok();
}

// Checks each series of the family being left. The last bucket must be +Inf, both _sum and _count
// must have come, and _count must equal the +Inf bucket. Errors cite the series' last line, not
// the current one.
errors::Status Parser::FinishFamily() {
  for (const auto& [labels, h] : histograms_) {
    const std::string series = SeriesText(current_, labels);
    if (h.les.empty() || h.les.back() != std::numeric_limits<double>::infinity()) {
      return errors::Fail(BadAt(h.last_line, "histogram " + series + " has no le=\"+Inf\" bucket"));
    }
    if (!h.sum || !h.count) {
      return errors::Fail(BadAt(h.last_line, "histogram " + series + " lacks _sum or _count"));
    }
    if (*h.count != h.counts.back()) {
      return errors::Fail(BadAt(h.last_line, "histogram " + series + ": _count differs from the +Inf bucket"));
    }
  }
  histograms_.clear();
  return errors::Ok();
}

}  // namespace

// Scans linearly and returns the first match; the labels must equal as whole maps, so a sample
// with an extra label does not match.
const PromSample* PromText::Find(std::string_view name, const std::map<std::string, std::string>& labels) const {
  for (const PromSample& s : samples) {
    if (s.name == name && s.labels == labels) return &s;
  }
  return nullptr;
}

errors::Result<PromText> ParsePrometheusText(std::string_view text) {
  return Parser().Run(text);
}

}  // namespace testutil
