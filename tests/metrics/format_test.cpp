/*
 * Tests FormatValue and the two escapers that write the metric text. FormatValue writes whole
 * values as plain integers. It writes other finite values in a short form that strtod reads back
 * exactly, and it spells infinities and NaN as the text format wants. AppendLabelValue and
 * AppendHelp escape text differently.
 */
#include "metrics/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace metrics {
namespace {

// Whole doubles print without a fraction, even past the int64 range, when that form is shorter:
// 0x1p63 takes 19 digits plainly. 1e20 would take 21 digits plainly, so it gets "1e+20". Negative
// zero loses its sign.
TEST(FormatValue, IntegersPlainOthersShortestAndSpecials) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {3, "3"},
      {-2, "-2"},
      {1e6, "1000000"},
      {9007199254740993.0, "9007199254740992"},  // the nearest double
      {-0x1p63, "-9223372036854775808"},
      {0x1p63, "9223372036854775808"},  // past int64: the shorter of the two forms
      {1e20, "1e+20"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {0.005, "0.005"},
      {1e-7, "1e-07"},
      {1.5e300, "1.5e+300"},
      {2.5, "2.5"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatValue(c.in), c.want);
  }
}

TEST(FormatValue, ReadsBackAsTheSameDouble) {
  for (double v : {0.1 + 0.2, 1.0 / 3, 123456.789e-12, 4.9e-324, 1.7976931348623157e308, -2.2250738585072014e-308}) {
    const std::string s = FormatValue(v);
    // The comparison is exact, so the read-back must also hold for the smallest subnormal and the
    // largest finite double.
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

TEST(Escaping, LabelValuesAndHelp) {
  std::string label;
  AppendLabelValue(label, "a\\b\"c\nd\te");
  // Label values escape backslash, double quote and line feed but keep the tab as it is. HELP text
  // escapes only backslash and line feed and keeps the quote.
  EXPECT_EQ(label, "a\\\\b\\\"c\\nd\te");
  std::string help;
  AppendHelp(help, "a\\b\"c\nd");
  EXPECT_EQ(help, "a\\\\b\"c\\nd");
}

}  // namespace
}  // namespace metrics
