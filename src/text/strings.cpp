/*
 * Trims and lower-cases UTF-8 text by walking it with DecodeRune. An invalid sequence never counts
 * as white space, so trimming stops at it, and ToLower copies its bytes unchanged.
 */
#include "text/strings.h"

#include "text/unicode.h"

namespace text {
namespace {

// Size of the white-space character that ends s, or 0.
std::size_t TrailingSpaceSize(std::string_view s) {
  // Tries suffixes of 1 to 4 bytes and takes the shortest that decodes exactly. For text ending E3
  // 80 80, n=1 and n=2 fail, and n=3 decodes U+3000, a space, so the result is 3.
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const DecodedRune d = DecodeRune(s.substr(s.size() - n));
    if (d.size == n && d.rune != kRuneError) return IsSpace(d.rune) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError || !IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (std::size_t n = TrailingSpaceSize(s)) s.remove_suffix(n);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune == 0x130) {
      out += 'i';
    } else if (d.rune == 0x212A) {
      out += 'k';
    } else if (d.size == 1 && d.rune >= 'A' && d.rune <= 'Z') {
      out += static_cast<char>(d.rune - 'A' + 'a');
    } else {
      out.append(s.substr(0, d.size == 0 ? 1 : d.size));
    }
    s.remove_prefix(d.size == 0 ? 1 : d.size);
  }
  return out;
}

}  // namespace text
