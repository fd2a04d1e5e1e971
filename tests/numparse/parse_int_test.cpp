/*
 * Tests numparse::ParseInt64 on decimal text. Accepted input has at most one sign, any number of
 * leading zeros, and a value in the full int64 range. Anything else is rejected with a message
 * that quotes the text and says either "invalid syntax" or "value out of range".
 */
#include "numparse/parse_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// Range limits used as the expected values of the boundary rows.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Leading zeros do not count against the length, so values padded with twenty zeros still parse.
// The negative limit, one larger in magnitude than kMax, must also parse.
TEST(ParseInt64, Accepted) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"-3", -3},
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"08080", 8080},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"+9223372036854775807", kMax},
      {"0000000000000000000009223372036854775807", kMax},
      {"-0000000000000000000009223372036854775808", kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = numparse::ParseInt64(c.text);
    // ASSERT keeps *v from being read after a failed parse.
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, c.value);
  }
}

// Surrounding spaces, a trailing newline, non-ASCII digits, hex prefixes, separators and exponents
// are all syntax errors. Well-formed digits beyond the int64 range are range errors. The newline
// in "7\n" appears escaped as backslash-n in the message, so the text is quoted with escapes and
// not copied raw.
TEST(ParseInt64, RejectedWithTheTextInTheMessage) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "parsing \"\": invalid syntax"},
      {"+", "parsing \"+\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {" 7", "parsing \" 7\": invalid syntax"},
      {"7 ", "parsing \"7 \": invalid syntax"},
      {"7.5", "parsing \"7.5\": invalid syntax"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {"80a", "parsing \"80a\": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},
      {"1_000", "parsing \"1_000\": invalid syntax"},
      {"++1", "parsing \"++1\": invalid syntax"},
      {"+-1", "parsing \"+-1\": invalid syntax"},
      {"1e3", "parsing \"1e3\": invalid syntax"},
      {"\xd9\xa3", "parsing \"\xd9\xa3\": invalid syntax"},  // ARABIC-INDIC DIGIT THREE
      {"7\n", "parsing \"7\\n\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"+9223372036854775808", "parsing \"+9223372036854775808\": value out of range"},
      {"18446744073709551616", "parsing \"18446744073709551616\": value out of range"},
      {"99999999999999999999999999999999", "parsing \"99999999999999999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = numparse::ParseInt64(c.text);
    // *v is streamed only if parsing wrongly succeeded, when it holds a value.
    ASSERT_FALSE(v) << *v;
    EXPECT_EQ(v.error().message(), c.error);
    EXPECT_EQ(v.error().inner(), nullptr);
  }
}

}  // namespace
