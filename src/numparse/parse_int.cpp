/*
 * Parses an optional sign and decimal digits into a signed 64-bit integer and reports syntax and
 * range errors separately.
 */
#include "numparse/parse_int.h"

#include <limits>

namespace numparse {

errors::Result<std::int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return errors::Fail(errors::Errorf("parsing %q: invalid syntax", s));
  // Accumulate as a negative number: its range holds the magnitude of INT64_MIN.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return errors::Fail(errors::Errorf("parsing %q: invalid syntax", s));
    const int d = c - '0';
    // Division truncates toward zero, so this test is exact: value*10-d stays at or above kMin
    // only when value is at least (kMin+d)/10. Scanning continues after overflow, so a later bad
    // character still reports invalid syntax.
    if (value < (kMin + d) / 10) overflow = true;
    if (!overflow) value = value * 10 - d;
  }
  // "9223372036854775808" without a minus sign reaches kMin, whose negation does not fit.
  if (overflow || (!negative && value == kMin)) {
    return errors::Fail(errors::Errorf("parsing %q: value out of range", s));
  }
  return negative ? value : -value;
}

}  // namespace numparse
