// Pieces of the Prometheus text exposition format 0.0.4: the content type to
// serve it with, and how numbers and escaped texts are written. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends v: integral values within the signed 64-bit range without exponent
// or fraction ("3", "-2"), others in the shortest form that reads back as the
// same double ("0.25", "1e-07", "1e+300"), and "+Inf", "-Inf", "NaN".
void AppendValue(std::string& out, double v);
std::string FormatValue(double v);

// Appends s with backslash, double quote and line feed escaped, as a label
// value is written between its double quotes.
void AppendLabelValue(std::string& out, std::string_view s);
// Appends s with backslash and line feed escaped, as HELP text is written.
void AppendHelp(std::string& out, std::string_view s);

}  // namespace metrics
