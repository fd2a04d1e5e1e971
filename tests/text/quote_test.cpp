#include "text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "<";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      out += ">";
    }
  }
  return out;
}

struct Case {
  std::string in;
  bool quoted;        // whether a log text is written quoted
  std::string quote;  // the quoted form
};

TEST(QuotingRule, Table) {
  const Case cases[] = {
      // Bare.
      {"abc", false, "\"abc\""},
      {"config/Load", false, "\"config/Load\""},
      {"fd00::2/128", false, "\"fd00::2/128\""},
      {"-4", false, "\"-4\""},
      {"#'!?,;:()[]{}<>~`^|&*+", false, "\"#'!?,;:()[]{}<>~`^|&*+\""},
      {"é", false, "\"é\""},
      {"日本", false, "\"日本\""},
      {"e\xcc\x81", false, "\"e\xcc\x81\""},                // combining acute accent (a mark)
      {"\xf0\x9f\x98\x80", false, "\"\xf0\x9f\x98\x80\""},  // U+1F600, a symbol
      // A backslash or DEL alone does not force quoting, but both are escaped.
      {"a\\b", false, "\"a\\\\b\""},
      {"a\x7f"
       "b",
       false, "\"a\\x7fb\""},
      // Quoted for ASCII reasons.
      {"", true, "\"\""},
      {"a b", true, "\"a b\""},
      {" ", true, "\" \""},
      {"a=b", true, "\"a=b\""},
      {"=", true, "\"=\""},
      {"a\"b", true, "\"a\\\"b\""},
      {"\"", true, "\"\\\"\""},
      {std::string("a\0b", 3), true, "\"a\\x00b\""},
      {"\x01", true, "\"\\x01\""},
      {"\x1b[0m", true, "\"\\x1b[0m\""},
      {"\x1f", true, "\"\\x1f\""},
      {"\a\b\f\n\r\t\v", true, "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"line\nbreak", true, "\"line\\nbreak\""},
      {"say \"hi\" \\ bye", true, "\"say \\\"hi\\\" \\\\ bye\""},
      // Invalid UTF-8: each byte as \xNN in lower case.
      {"a\xff"
       "b",
       true, "\"a\\xffb\""},
      {"\xC3", true, "\"\\xc3\""},                             // truncated sequence
      {"\xE2\x82", true, "\"\\xe2\\x82\""},                    // truncated sequence
      {"\xC0\xAF", true, "\"\\xc0\\xaf\""},                    // overlong
      {"\xE0\x80\xAF", true, "\"\\xe0\\x80\\xaf\""},           // overlong
      {"\xED\xA0\x80", true, "\"\\xed\\xa0\\x80\""},           // surrogate
      {"\xF4\x90\x80\x80", true, "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\x80", true, "\"\\x80\""},                             // lone continuation byte
      {"\xAB\xCD", true, "\"\\xab\\xcd\""},
      // U+FFFD itself forces quoting but is printable, so it stays as it is.
      {"\xEF\xBF\xBD", true, "\"\xEF\xBF\xBD\""},
      // Non-ASCII white space.
      {"a\xC2\xA0"
       "b",
       true, "\"a\\u00a0b\""},                // U+00A0
      {"\xC2\x85", true, "\"\\u0085\""},      // U+0085
      {"\xE3\x80\x80", true, "\"\\u3000\""},  // U+3000
      {"\xE2\x80\xA8", true, "\"\\u2028\""},  // U+2028
      {"\xE2\x80\x83", true, "\"\\u2003\""},  // U+2003
      // Non-printable non-ASCII.
      {"a\xE2\x80\x8B"
       "b",
       true, "\"a\\u200bb\""},            // U+200B, format
      {"\xC2\xAD", true, "\"\\u00ad\""},  // U+00AD soft hyphen
      {"\xEF\xBB\xBF"
       "key",
       true, "\"\\ufeffkey\""},                       // byte-order mark
      {"\xEE\x80\x80", true, "\"\\ue000\""},          // private use
      {"\xCD\xB8", true, "\"\\u0378\""},              // unassigned
      {"\xC2\x80", true, "\"\\u0080\""},              // C1 control
      {"\xF3\xA0\x80\x81", true, "\"\\U000e0001\""},  // U+E0001, above U+FFFF
      {"\xF4\x8F\xBF\xBF", true, "\"\\U0010ffff\""},  // U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Escaped(c.in));
    EXPECT_EQ(text::NeedsQuoting(c.in), c.quoted);
    EXPECT_EQ(text::Quote(c.in), c.quote);
  }
}

TEST(QuotingRule, AppendQuotedAppends) {
  std::string out = "k=";
  text::AppendQuoted(out, "a b");
  EXPECT_EQ(out, "k=\"a b\"");
}

}  // namespace
