// UTF-8 decoding and the Unicode character classes the service needs.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kRuneError for an invalid sequence
  std::size_t size;  // bytes consumed: 1 for an invalid sequence, 0 at the end
};

// Decodes the first UTF-8 sequence of s. An invalid, overlong, surrogate or
// truncated sequence yields {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);

// Letters, marks, numbers, punctuation and symbols, plus the ASCII space.
bool IsPrint(char32_t r);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the
// White_Space characters above Latin-1.
bool IsSpace(char32_t r);

}  // namespace text
