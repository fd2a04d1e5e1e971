/*
 * Writes sample values and escaped texts for the exposition format by appending to a caller's
 * string, so one buffer can gather a whole scrape; FormatValue is AppendValue into a fresh string.
 */
#include "metrics/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace metrics {

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Every double in this range converts to int64 exactly.
  if (v == std::trunc(v) && v >= -0x1p63 && v < 0x1p63) {
    // Negative zero also passes this test and is written as "0"; 2^63 itself is left out because
    // it lies past the int64 maximum.
    out += std::to_string(static_cast<std::int64_t>(v));
    return;
  }
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string FormatValue(double v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

void AppendLabelValue(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

void AppendHelp(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

}  // namespace metrics
