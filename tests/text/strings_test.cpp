/*
 * Table tests for the UTF-8 helpers in text: trimming Unicode white space, lowering case, decoding
 * one code point, and the IsPrint and IsSpace classes. SCOPED_TRACE labels each row with its
 * input, so a failed expectation names the row that caused it.
 */
#include "text/strings.h"

#include <gtest/gtest.h>

#include <string>

#include "text/unicode.h"

namespace {

// TrimSpace removes leading and trailing Unicode white space, keeps inner space, and stops at
// invalid UTF-8. For example, " \xFF" "x " loses its leading blank, halts at \xFF, and loses its
// trailing blank, giving "\xFF" "x".
TEST(TrimSpace, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // ZWSP, BOM and U+180E count as content, not white space; a lone \xA0 byte is also content,
  // because only the two-byte sequence C2 A0 decodes to U+00A0.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  a b \t", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {" \t\r\n", ""},
      {"\xC2\xA0"
       "x"
       "\xE3\x80\x80",
       "x"},  // U+00A0, U+3000
      {"\xC2\x85"
       "x"
       "\xE2\x80\xA8",
       "x"},  // U+0085, U+2028
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
       "x"
       "\xE2\x80\xAF\xE2\x81\x9F\xE2\x80\xA9",
       "x"},
      {"\xE2\x80\x83 9090\xC2\x85", "9090"},
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},  // inner space kept
      // Not white space: zero-width space, byte-order mark, U+180E.
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},
      {"\xEF\xBB\xBF"
       "x ",
       "\xEF\xBB\xBF"
       "x"},
      {"\xE1\xA0\x8E"
       "x"
       "\xE1\xA0\x8E",
       "\xE1\xA0\x8E"
       "x"
       "\xE1\xA0\x8E"},
      // Invalid UTF-8 stops the trim and is kept.
      {" \xFF"
       "x ",
       "\xFF"
       "x"},
      {" x\xC2", "x\xC2"},
      {" x\xA0", "x\xA0"},  // a lone continuation byte is not U+00A0
      {"\xA0 x", "\xA0 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::TrimSpace(c.in), c.want);
  }
}

// ToLower also maps non-ASCII capitals whose lowercase is ASCII, so the output can be shorter than
// the input: U+0130 (two bytes) becomes "i", and U+212A (three bytes) becomes "k". Invalid bytes
// pass through unchanged.
TEST(ToLower, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"DEBUG", "debug"},
      {"Warn", "warn"},
      {"error", "error"},
      {"InFo", "info"},
      {"\xC4\xB0NFO", "info"},  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
      {"\xE2\x84\xAA", "k"},    // U+212A KELVIN SIGN
      {"WARN ", "warn "},
      {"A1-_Z", "a1-_z"},
      {"\xFF"
       "DEBUG",
       "\xFF"
       "debug"},  // invalid bytes kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::ToLower(c.in), c.want);
  }
}

// DecodeRune returns the code point and the bytes it used. Empty input gives kRuneError with size
// 0. Every invalid start gives kRuneError with size 1, so a caller advancing by size skips one bad
// byte: a lone continuation, an overlong form (C1 BF), a surrogate (ED BF BF), a value above
// U+10FFFF, an F5 lead, or a truncated sequence.
TEST(DecodeRune, Table) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", text::kRuneError, 0},
      {"a", U'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", text::kRuneError, 1},
      {"\xC1\xBF", text::kRuneError, 1},
      {"\xE0\x9F\xBF", text::kRuneError, 1},
      {"\xED\xBF\xBF", text::kRuneError, 1},
      {"\xF0\x8F\xBF\xBF", text::kRuneError, 1},
      {"\xF4\x90\x80\x80", text::kRuneError, 1},
      {"\xF5\x80\x80\x80", text::kRuneError, 1},
      {"\xE2\x82", text::kRuneError, 1},
      {"\xE2\x82x", text::kRuneError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const text::DecodedRune d = text::DecodeRune(c.in);
    // Comparing as integers makes a failure message show the numeric values.
    EXPECT_EQ(static_cast<std::uint32_t>(d.rune), static_cast<std::uint32_t>(c.rune));
    EXPECT_EQ(d.size, c.size);
  }
}

// NBSP and U+3000 are white space but not printable, while a space and the combining mark U+0301
// are printable. U+1C, U+200C and U+180E are not white space.
TEST(CharacterClasses, PrintAndSpace) {
  for (char32_t r : {U' ', U'a', U'~', U'é', U'日', char32_t{0x301}, char32_t{0x1F600}, char32_t{0xFFFD}}) {
    // std::hex makes a failing case show its code point in hexadecimal.
    EXPECT_TRUE(text::IsPrint(r)) << std::hex << static_cast<std::uint32_t>(r);
  }
  for (char32_t r : {char32_t{0}, U'\t', char32_t{0x7F}, char32_t{0x80}, char32_t{0xA0}, char32_t{0xAD},
                     char32_t{0x200B}, char32_t{0x3000}, char32_t{0xE000}, char32_t{0xE0001}, char32_t{0x10FFFF}}) {
    EXPECT_FALSE(text::IsPrint(r)) << std::hex << static_cast<std::uint32_t>(r);
  }
  for (char32_t r :
       {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000},
        char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(text::IsSpace(r)) << std::hex << static_cast<std::uint32_t>(r);
  }
  for (char32_t r : {U'a', char32_t{0}, char32_t{0x1C}, char32_t{0x180E}, char32_t{0x200B}, char32_t{0xFEFF},
                     char32_t{0x1FFF}, char32_t{0x200C}}) {
    EXPECT_FALSE(text::IsSpace(r)) << std::hex << static_cast<std::uint32_t>(r);
  }
}

}  // namespace
