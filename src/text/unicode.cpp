/*
 * Classifies code points and decodes UTF-8. DecodeRune checks lead byte, continuation bytes and
 * the code-point range by hand. IsPrint binary-searches the included range table for non-ASCII
 * input. IsSpace lists its code points directly.
 */
#include "text/unicode.h"

#include <algorithm>
#include <cstdint>

namespace text {
namespace {

struct CodeRange {
  char32_t lo, hi;
};

#include "text/unicode_tables.inc"

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms of ASCII, and leads from F5 up would exceed
  // U+10FFFF, so all of these are rejected.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // E0 80 AF builds 0x2F, below min 0x800, so that overlong form fails; ED A0 80 builds 0xD800, a
  // surrogate.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need};
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range starting above r; only the range before it can hold r. kPrintableRanges
  // must be sorted by lo and not overlap.
  auto it = std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), r,
                             [](char32_t v, const CodeRange& range) { return v < range.lo; });
  if (it == std::begin(kPrintableRanges)) return false;
  --it;
  return r <= it->hi;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace text
