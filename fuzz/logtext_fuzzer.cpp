// The log text rule: text::NeedsQuoting, text::AppendQuoted and the log
// line built around them, on any bytes.
//
// Properties: NeedsQuoting agrees with the rule as written (empty; space,
// "=", double quote or control byte; invalid UTF-8 or U+FFFD; non-ASCII white
// space or non-printable), decoded here by a UTF-8 reader of this file's own;
// the quoted form is valid UTF-8 with no raw control byte, uses only the
// allowed escapes with lower-case hexadecimal, and unquotes to the input
// byte for byte; a record holding the text as message, key and value is one
// line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Rune {
  char32_t value;
  std::size_t size;
};

// One well-formed UTF-8 sequence at the start of s (no overlong forms, no
// surrogates, nothing above U+10FFFF), or nullopt.
std::optional<Rune> DecodeUtf8(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Rune{b0, 1};
  std::size_t n;
  char32_t v, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, v = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, v = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    v = v << 6 | (b & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return Rune{v, n};
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool RuleSaysQuote(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto r = DecodeUtf8(s);
    if (!r) return true;  // not valid UTF-8
    const char32_t c = r->value;
    if (c < 0x20 || c == ' ' || c == '=' || c == '"' || c == 0xFFFD) return true;
    if (c >= 0x80 && (text::IsSpace(c) || !text::IsPrint(c))) return true;
    s.remove_prefix(r->size);
  }
  return false;
}

std::optional<std::uint32_t> Hex(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c >= '0' && c <= '9') {
      v = v * 16 + static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;  // upper case is not what the rule writes
    }
  }
  return v;
}

// The bytes a quoted text stands for; fails the run on anything the rule
// never writes.
std::string Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') Fail("not in double quotes", q);
  std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  while (!s.empty()) {
    if (s[0] == '"') Fail("unescaped double quote inside", q);
    if (s[0] != '\\') {
      const auto r = DecodeUtf8(s);
      if (!r) Fail("quoted form is not valid UTF-8", q);
      if (r->value < 0x20 || r->value == 0x7F) Fail("raw control character in quoted form", q);
      if (r->value != ' ' && !text::IsPrint(r->value)) Fail("raw non-printable character", q);
      out.append(s.substr(0, r->size));
      s.remove_prefix(r->size);
      continue;
    }
    if (s.size() < 2) Fail("dangling backslash", q);
    const char e = s[1];
    s.remove_prefix(2);
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      default: break;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || s.size() < digits) Fail("unknown or short escape", q);
    const auto v = Hex(s.substr(0, digits));
    if (!v) Fail("escape without lower-case hexadecimal digits", q);
    s.remove_prefix(digits);
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) Fail("escape of a value that is no character", q);
      if (e == 'U' && *v < 0x10000) Fail("\\U for a character that \\u can write", q);
      AppendUtf8(out, *v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetSinkForTesting([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  const bool quote = text::NeedsQuoting(s);
  if (quote != RuleSaysQuote(s))
    Fail(quote ? "quoted a text the rule leaves bare" : "left bare a text the rule quotes", s);

  const std::string q = text::Quote(s);
  if (Unquote(q) != s) Fail("quoted form does not unquote to the text", q);
  std::string appended = "prefix";
  text::AppendQuoted(appended, s);
  if (appended != "prefix" + q) Fail("AppendQuoted differs from Quote");

  std::string field;
  logging::AppendText(field, s);
  if (field != (quote ? q : std::string(s))) Fail("log text is neither bare nor the quoted form", field);

  const std::string line = logging::FormatRecord(std::chrono::system_clock::now(), logging::Level::kInfo, s,
                                                 {{s, s}, {"bytes", logging::Bytes{s}}});
  if (line.empty() || line.find('\n') != line.size() - 1) Fail("a record is not exactly one line", line);
  if (line.find(" bytes=" + q + "\n") == std::string::npos) Fail("a byte string is not in quoted form", line);
  return 0;
}
