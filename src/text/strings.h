// Small text helpers: Unicode white-space trimming and lower-casing for
// keyword matching. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace text {

// s without its leading and trailing Unicode white space (see IsSpace).
std::string_view TrimSpace(std::string_view s);

// Lower-cases ASCII letters, and the two non-ASCII letters whose lower case
// is an ASCII letter (U+0130 to "i", the Kelvin sign U+212A to "k"); every
// other byte is kept. Enough to compare with ASCII keywords.
std::string ToLower(std::string_view s);

}  // namespace text
