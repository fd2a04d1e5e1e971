/*
 * Walks the input one UTF-8 sequence at a time with DecodeRune and chooses the output form of
 * each. NeedsQuoting uses the same decoder and character classes to decide whether a log value may
 * be written bare.
 */
#include "text/quote.h"

#include "text/unicode.h"

namespace text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t v, int digits) {
  // Emits the given number of digits, most significant first: v=0x1F gives "1f" with 2 digits and
  // "001f" with 4.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const std::string_view bytes = s.substr(0, d.size);
    s.remove_prefix(d.size);
    const char32_t r = d.rune;
    // Only a one-byte error is an invalid byte; a well-formed U+FFFD decodes with size 3 and is
    // treated like any other character.
    if (r == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out.append(bytes);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  // Two extra bytes hold the quotes, which is enough when nothing needs escaping.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"') return true;
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    // kRuneError is returned both for invalid UTF-8 and for a literal U+FFFD, so both force
    // quoting.
    if (d.rune == kRuneError || IsSpace(d.rune) || !IsPrint(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

}  // namespace text
