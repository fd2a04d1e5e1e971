/*
 * Tests netip::ParseCanonicalV6, which should accept a text only when it is exactly the canonical
 * form of an IPv6 address. A slow reference parses with ParseAddr and compares the rewrite. A
 * random test builds many spellings of each address, adds suffixes, and demands that both give the
 * same answer. A table of notable texts pins the expected verdicts.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "netip/prefix.h"

// g++ 12 at -O3 warns falsely of overlapping copies in inlined string
// concatenation (-Wrestrict, GCC bug 105329) in this file's tests.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// The meaning, written the slow way: the text is some IPv6 address's
// canonical text.
std::optional<Bytes16> Reference(std::string_view text) {
  auto a = netip::ParseAddr(text);
  if (!a || a->Is4() || a->String() != text) return std::nullopt;
  return a->Bytes16();
}

// Every accepted text must give an IPv6 address, IPv4-mapped included, never an IPv4 one.
std::optional<Bytes16> Canonical6(std::string_view text) {
  auto a = netip::ParseCanonicalV6(text);
  if (!a) return std::nullopt;
  EXPECT_FALSE(a->Is4()) << text;
  return a->Bytes16();
}

std::string Canonical(const Bytes16& b) {
  return netip::Addr::V6(b).String();
}

// Writes all eight groups with no compression, each in the given printf format.
std::string Groups(const Bytes16& b, const char* format) {
  std::string out;
  char buf[8];
  for (int g = 0; g < 8; ++g) {
    if (g > 0) out += ':';
    std::snprintf(buf, sizeof buf, format, b[2 * g] << 8 | b[2 * g + 1]);
    out += buf;
  }
  return out;
}

// Six hex groups, then the last four bytes as dotted decimal.
std::string DottedTail(const Bytes16& b) {
  std::string s;
  char buf[20];
  for (int g = 0; g < 6; ++g) {
    std::snprintf(buf, sizeof buf, "%x:", b[2 * g] << 8 | b[2 * g + 1]);
    s += buf;
  }
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
  return s + buf;
}

// Every way of writing "::" in place of a run of zero groups of b.
std::vector<std::string> Compressions(const Bytes16& b) {
  std::vector<std::string> out;
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = b[2 * i] << 8 | b[2 * i + 1];
  char buf[8];
  for (int start = 0; start < 8; ++start) {
    for (int len = 1; start + len <= 8; ++len) {
      if (g[start + len - 1] != 0) break;
      std::string s;
      for (int i = 0; i < start; ++i) {
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        s += (i > 0 ? ":" : "") + std::string(buf);
      }
      s += "::";
      for (int i = start + len; i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        s += std::string(i > start + len ? ":" : "") + buf;
      }
      out.push_back(s);
    }
  }
  return out;
}

// Three of six picks give a zero group, so zero runs and runs of equal length are common. One
// address in six becomes IPv4-mapped.
Bytes16 RandomAddress(std::mt19937& rng) {
  Bytes16 b{};
  std::uniform_int_distribution<int> pick(0, 5);
  for (int g = 0; g < 8; ++g) {
    unsigned v = 0;
    switch (pick(rng)) {
      case 0:
      case 1:
      case 2: v = 0; break;  // many zero runs
      case 3: v = rng() & 0xf; break;
      case 4: v = rng() & 0xfff; break;
      default: v = rng() & 0xffff; break;
    }
    b[2 * g] = static_cast<std::uint8_t>(v >> 8);
    b[2 * g + 1] = static_cast<std::uint8_t>(v);
  }
  if (pick(rng) == 0) {  // IPv4-mapped
    for (int i = 0; i < 10; ++i) b[i] = 0;
    b[10] = b[11] = 0xff;
  }
  return b;
}

TEST(ParseCanonicalV6, AgreesWithParsingAndRewritingOnManyTexts) {
  std::mt19937 rng(20260402);
  // A prefix length, a blank and a zone must be refused. A trailing digit may still leave a
  // canonical text, as "::1" becomes "::10".
  const char* suffixes[] = {"", "/128", " ", "%eth0", "0"};
  int accepted = 0;
  for (int n = 0; n < 3000; ++n) {
    Bytes16 b = RandomAddress(rng);
    std::vector<std::string> texts = Compressions(b);
    texts.push_back(Canonical(b));
    texts.push_back(Groups(b, "%x"));
    texts.push_back(Groups(b, "%04x"));
    texts.push_back(Groups(b, "%X"));
    texts.push_back(DottedTail(b));
    std::string upper = Canonical(b);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    texts.push_back(upper);
    // A few damaged copies of the canonical text.
    std::string damaged = Canonical(b);
    // Dropping a character, or inserting ':' or '0' at a random place, mostly breaks the text. The
    // reference decides which copies stay canonical.
    std::size_t at = rng() % damaged.size();
    texts.push_back(damaged.substr(0, at) + damaged.substr(at + 1));
    texts.push_back(damaged.substr(0, at) + ":" + damaged.substr(at));
    texts.push_back(damaged.substr(0, at) + "0" + damaged.substr(at));

    for (const auto& t : texts) {
      for (const char* suffix : suffixes) {
        const std::string text = t + suffix;
        auto got = Canonical6(text);
        auto want = Reference(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (got) {
          EXPECT_EQ(*got, *want) << text;
          ++accepted;
        }
      }
    }
  }
  // The canonical text with no suffix is accepted once for each of the 3000 addresses, and more
  // texts pass besides, so the count must exceed 3000.
  EXPECT_GT(accepted, 3000);  // the canonical text of each address at least
}

// The table shows the rules in use. The longest zero run is compressed, the first one when runs
// are equal, and never a single group. Hex is lowercase without leading zeros. The dotted tail is
// canonical only for IPv4-mapped addresses. Any extra character is refused.
TEST(ParseCanonicalV6, NotableTexts) {
  struct Case {
    const char* text;
    bool canonical;
  };
  const Case cases[] = {
      {"fd00::2", true},
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"fd00::1:0:0:2", true},
      {"1:0:0:2::", true},
      {"1::2:0:0:3:4", true},
      {"1:0:0:2::3:4", false},  // the first of equal runs
      {"1:0:0:2:0:0:3:4", false},
      {"1:0:0:2:0:0:0:3", false},
      {"fd00:0:0:0:0:0:0:2", false},
      {"fd00::0:2", false},
      {"fd00::02", false},
      {"FD00::2", false},
      {"fd00::2/128", false},
      {"fd00::2 ", false},
      {" fd00::2", false},
      {"fd00::2%eth0", false},
      {"1:2:3:4:5:6:7::", false},  // "::" for one group
      {"1:2:3:4:5:6:0:8", true},
      {"::ffff:1.2.3.4", true},
      {"::ffff:102:304", false},
      {"::ffff:01.2.3.4", false},
      {"1.2.3.4", false},
      {"::1.2.3.4", false},
      {"::102:304", true},
      {"", false},
      {":", false},
      {":::", false},
      {"1:", false},
      {":1::", false},
      {"1::2::3", false},
      {"12345::", false},
      {"1:2:3:4:5:6:7:8:9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Canonical6(c.text).has_value(), c.canonical) << c.text;
    // The reference must give the same verdict, which checks the table itself.
    EXPECT_EQ(Reference(c.text).has_value(), c.canonical) << "reference " << c.text;
  }
}

}  // namespace
