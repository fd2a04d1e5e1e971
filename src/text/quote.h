// Double-quoted text with backslash escapes, and the rule deciding when a log
// text must be quoted. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Appends s in double quotes: \" and \\ escaped; \a \b \f \n \r \t \v;
// other control characters, DEL and each byte of invalid UTF-8 as \xNN;
// printable characters unchanged; any other character as \uNNNN or
// \UNNNNNNNN.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// True when s is empty or holds a space, "=", a double quote, a control
// character, invalid UTF-8, U+FFFD, or a non-ASCII character that is white
// space or not printable.
bool NeedsQuoting(std::string_view s);

}  // namespace text
