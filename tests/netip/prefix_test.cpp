/*
 * Tests netip's address and prefix handling through its public calls. ParseAddr and ParsePrefix
 * turn text into Addr values, or into errors whose message quotes the input. String and AppendTo
 * write canonical text, and Next, Plus and OffsetFrom move through the address space. An IPv4
 * address and its IPv4-mapped IPv6 form are treated as different values, so each arithmetic test
 * also checks that the family is kept. Most tests are tables run in a loop, with the input
 * streamed into each failure so a bad row can be found.
 */
#include "netip/prefix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace netip {
namespace {

// Parses text that the test expects to be valid. A failure is recorded without stopping the test,
// and a default Addr is returned so later checks still run. The streamed message is only evaluated
// when the expectation fails, so a.error() is read only from a failed parse.
Addr MustAddr(std::string_view s) {
  auto a = ParseAddr(s);
  EXPECT_TRUE(a.has_value()) << s << ": " << a.error().message();
  return a.value_or(Addr{});
}

// Input text and expected output text, shared by the canonical-form and Next tables.
struct TextCase {
  std::string in;
  std::string want;
};

TEST(AddrString, CanonicalForm) {
  const TextCase cases[] = {
      // RFC 5952 section 4 examples.
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8::0:1", "2001:db8::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // tie: first run
      {"2001:DB8::AbCd", "2001:db8::abcd"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"0:1:0:1:0:1:0:1", "0:1:0:1:0:1:0:1"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"fd00:0:0:0:0:0:0:0", "fd00::"},
      {"fd00::2", "fd00::2"},
      {"2001:db8:0:1::2", "2001:db8:0:1::2"},
      {"0010:0100:1000:0001::", "10:100:1000:1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      // Only IPv4-mapped addresses end in dotted form.
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:102:304", "::ffff:1.2.3.4"},
      {"0:0:0:0:0:ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"1::ffff:1.2.3.4", "1::ffff:102:304"},
      // IPv4.
      {"0.0.0.0", "0.0.0.0"},
      {"10.0.200.255", "10.0.200.255"},
      {"255.255.255.255", "255.255.255.255"},
  };
  // EXPECT rather than ASSERT, so every wrong row is reported, not just the first.
  for (const auto& c : cases) {
    EXPECT_EQ(MustAddr(c.in).String(), c.want) << c.in;
  }
}

// AppendTo adds to the end of the string instead of replacing it, which lets callers build text
// without a temporary.
TEST(AddrString, AppendToAddsToExistingText) {
  std::string out = "addr=";
  MustAddr("fd00::10").AppendTo(out);
  EXPECT_EQ(out, "addr=fd00::10");
}

// A V4 address keeps its four bytes at positions 12 to 15 of the 16-byte form. It still compares
// unequal to the parsed ::ffff: form, so equality takes the family into account and not only the
// bytes.
TEST(AddrString, FromBytes) {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0xfd;
  b[15] = 0x02;
  EXPECT_EQ(Addr::V6(b).String(), "fd00::2");
  EXPECT_FALSE(Addr::V6(b).Is4());
  Addr v4 = Addr::V4({192, 168, 1, 9});
  EXPECT_TRUE(v4.Is4());
  EXPECT_EQ(v4.String(), "192.168.1.9");
  EXPECT_EQ(v4.Bytes16()[12], 192);
  EXPECT_EQ(v4.Bytes16()[15], 9);
  EXPECT_EQ(v4, MustAddr("192.168.1.9"));
  EXPECT_NE(v4, MustAddr("::ffff:192.168.1.9"));
}

TEST(ParsePrefix, Accepts) {
  struct Case {
    std::string in;
    std::string addr;
    int bits;
    bool is4;
  };
  const Case cases[] = {
      {"fd00::/64", "fd00::", 64, false},
      {"fd00::10/64", "fd00::10", 64, false},  // host bits kept
      {"fd00::ff/120", "fd00::ff", 120, false},
      {"::/0", "::", 0, false},
      {"::1/128", "::1", 128, false},
      {"2001:DB8:0:1::/64", "2001:db8:0:1::", 64, false},
      {"::ffff:10.1.2.3/120", "::ffff:10.1.2.3", 120, false},
      {"1:2:3:4:5:6:7:8/127", "1:2:3:4:5:6:7:8", 127, false},
      {"10.0.0.0/8", "10.0.0.0", 8, true},
      {"0.0.0.0/0", "0.0.0.0", 0, true},
      {"192.168.7.1/32", "192.168.7.1", 32, true},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    // ASSERT stops the loop before p-> is used on a failed parse.
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->addr.String(), c.addr) << c.in;
    EXPECT_EQ(p->bits, c.bits) << c.in;
    EXPECT_EQ(p->addr.Is4(), c.is4) << c.in;
  }
}

// Each bad input must give a message that starts with the quoted input, contains a phrase naming
// the defect, and wraps no inner error. The rows also fix which defect is reported: "/0129"
// reports its leading zero rather than being over 128, and "/1000" reports "too large" rather than
// "over 128".
TEST(ParsePrefix, RejectsWithQuotedTextAndDefect) {
  struct Case {
    std::string in;
    std::string defect;
  };
  const Case cases[] = {
      {"fd00::", "missing \"/\""},
      {"", "missing \"/\""},
      {"fd00::/", "empty prefix length"},
      {"fd00::/129", "over 128"},
      {"fd00::/1000", "too large"},
      {"fd00::/99999999999999999999", "too large"},
      {"fd00::/0129", "leading zero"},
      {"fd00::/064", "leading zero"},
      {"fd00::/00", "leading zero"},
      {"fd00::/+64", "not a decimal number"},
      {"fd00::/-1", "not a decimal number"},
      {"fd00::/ 64", "not a decimal number"},
      {"fd00::/64 ", "not a decimal number"},
      {"fd00::/6x", "not a decimal number"},
      {"fd00::/64/64", "not a decimal number"},
      {"fd00::%eth0/64", "zone not allowed"},
      {"fe80::1%25/64", "zone not allowed"},
      {"/64", "empty address"},
      {" fd00::/64", "unexpected character"},
      {"fd00::g/64", "unexpected character"},
      {"fd00:::/64", "empty IPv6 group"},
      {"fd00::1::/64", "more than one \"::\""},
      {"fd00:0:0:0:0:0:0/64", "fewer than eight groups"},
      {"1:2:3:4:5:6:7:8:9/64", "more than eight groups"},
      {"1:2:3:4:5:6:7:8::/64", "standing for no groups"},
      {"::1:2:3:4:5:6:7:8/64", "standing for no groups"},
      {"12345::/64", "more than four hex digits"},
      {":1::/64", "starts with a single colon"},
      {"1:2:3:4:5:6:7:/64", "ends with a single colon"},
      {"1:2:3:4:5:6:7:1.2.3.4/64", "no room for an IPv4 tail"},
      {"::ffff:1.2.3/96", "fewer than four fields"},
      {"::ffff:1.2.3.04/96", "leading zero"},
      {"::1.2.3.4:1/96", "unexpected character in IPv4"},
      {"10.0.0.0/33", "over 32"},
      {"10.0.0.0/08", "leading zero"},
      {"010.0.0.0/8", "leading zero"},
      {"10.0.0.256/8", "over 255"},
      {"10.0.0.1000/8", "over 255"},
      {"10.0.0/8", "fewer than four fields"},
      {"10.0.0.0.0/8", "more than four fields"},
      {"10..0.0/8", "empty IPv4 field"},
      {"10.0.0.-1/8", "unexpected character in IPv4"},
      {"fd00/8", "unexpected character in IPv4"},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    // The streamed text is evaluated only when the assertion fails, that is when p holds a value,
    // so p-> is valid there.
    ASSERT_FALSE(p.has_value()) << c.in << " parsed as " << p->addr.String() << "/" << p->bits;
    const std::string& msg = p.error().message();
    EXPECT_TRUE(msg.starts_with("parsing prefix \"" + c.in + "\": ")) << msg;
    EXPECT_NE(msg.find(c.defect), std::string::npos) << c.in << ": " << msg;
    EXPECT_EQ(p.error().inner(), nullptr);
  }
}

// ParseAddr rejects a prefix length and a zone outright, and its messages start with "parsing
// address", not "parsing prefix".
TEST(ParseAddr, RejectsPrefixesZonesAndJunk) {
  for (std::string_view s : {"", "fd00::/64", "fe80::1%eth0", "1.2.3", "::ffff:1.2.3.4.5", "hello"}) {
    auto a = ParseAddr(s);
    ASSERT_FALSE(a.has_value()) << s;
    EXPECT_TRUE(a.error().message().starts_with("parsing address \"" + std::string(s) + "\": ")) << a.error().message();
  }
}

TEST(AddrNext, StepsAndCarries) {
  const TextCase cases[] = {
      {"fd00::", "fd00::1"},
      {"fd00::1", "fd00::2"},
      {"fd00::ff", "fd00::100"},
      {"fd00::ffff", "fd00::1:0"},
      {"fd00::ffff:ffff:ffff:ffff", "fd00:0:0:1::"},
      {"fd00:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fd01::"},
      {"::", "::1"},
      {"::ffff:1.2.3.255", "::ffff:1.2.4.0"},
      {"::ffff:255.255.255.255", "::1:0:0:0"},
      {"1.2.3.4", "1.2.3.5"},
      {"1.2.3.255", "1.2.4.0"},
      {"0.255.255.255", "1.0.0.0"},
  };
  for (const auto& c : cases) {
    auto next = MustAddr(c.in).Next();
    ASSERT_TRUE(next.has_value()) << c.in;
    EXPECT_EQ(next->String(), c.want) << c.in;
    // The result keeps the family of the input, IPv4 or IPv6.
    EXPECT_EQ(next->Is4(), MustAddr(c.in).Is4()) << c.in;
  }
}

// At the last address of each family Next returns empty rather than wrapping around to zero.
TEST(AddrNext, EndOfAddressSpace) {
  EXPECT_FALSE(MustAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").Next().has_value());
  EXPECT_FALSE(MustAddr("255.255.255.255").Next().has_value());
  auto last = MustAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe").Next();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->String(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

TEST(AddrPlus, AddsAcrossWordsAndStopsAtTheEndOfTheFamily) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Case {
    std::string in;
    std::uint64_t n;
    std::string want;  // "" for no address
  };
  const Case cases[] = {
      {"fd00::", 0, "fd00::"},
      {"fd00::", 2, "fd00::2"},
      {"fd00::ff", 2, "fd00::101"},
      {"fd00::ffff:ffff:ffff:ffff", 1, "fd00:0:0:1::"},
      {"fd00::ffff:ffff:ffff:fffe", 3, "fd00:0:0:1::1"},
      {"::", kMax, "::ffff:ffff:ffff:ffff"},
      {"::1", kMax, "0:0:0:1::"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd", 2, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd", 3, ""},
      {"ffff:ffff:ffff:ffff::", kMax, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"ffff:ffff:ffff:ffff::1", kMax, ""},
      {"::ffff:255.255.255.254", 2, "::1:0:0:0"},
      {"255.255.255.253", 2, "255.255.255.255"},
      {"255.255.255.253", 3, ""},
      {"0.0.0.0", 0xffffffff, "255.255.255.255"},
      {"0.0.0.0", 0x100000000, ""},
  };
  for (const auto& c : cases) {
    auto got = MustAddr(c.in).Plus(c.n);
    // The streamed got->String() runs only when the expectation fails, that is when got
    // unexpectedly holds a value.
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.in << " + " << c.n << " = " << got->String();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in << " + " << c.n;
    EXPECT_EQ(got->String(), c.want) << c.in << " + " << c.n;
    EXPECT_EQ(got->Is4(), MustAddr(c.in).Is4()) << c.in;
    // OffsetFrom must undo Plus for every row that produced an address.
    EXPECT_EQ(got->OffsetFrom(MustAddr(c.in)), c.n) << c.in << " + " << c.n;
  }
}

// OffsetFrom gives addr − base only when both are in the same family, addr is not below base, and
// the difference fits in 64 bits. "fd00:0:0:1::" − "fd00::" is exactly 2^64, one too many, so it
// is empty.
TEST(AddrOffsetFrom, OnlyForwardWithinOneFamilyAndBelowTwoToThe64) {
  struct Case {
    std::string addr, base;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"fd00::3", "fd00::", 3},
      {"fd00::", "fd00::", 0},
      {"fd00::", "fd00::1", std::nullopt},
      {"fd00:0:0:1::", "fd00::ffff:ffff:ffff:ffff", 1},
      {"fd00:0:0:1::", "fd00::", std::nullopt},  // 2^64
      {"fd00::ffff:ffff:ffff:ffff", "fd00::", ~std::uint64_t{0}},
      {"fd01::2", "fd00::", std::nullopt},
      {"10.0.0.9", "10.0.0.1", 8},
      {"::ffff:10.0.0.9", "10.0.0.1", std::nullopt},
      {"10.0.0.9", "::ffff:10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustAddr(c.addr).OffsetFrom(MustAddr(c.base)), c.want) << c.addr << " - " << c.base;
  }
}

// From fd00::ff, two steps carry into the next group to reach fd00::101. Three more addresses are
// then written space-separated with AppendTo.
TEST(AddrNext, WalksFromPoolBaseLikeTheAllocator) {
  Addr a = MustAddr("fd00::ff");
  for (int i = 0; i < 2; ++i) a = *a.Next();
  EXPECT_EQ(a.String(), "fd00::101");
  std::string texts;
  for (int i = 0; i < 3; ++i) {
    a.AppendTo(texts);
    texts += ' ';
    a = *a.Next();
  }
  EXPECT_EQ(texts, "fd00::101 fd00::102 fd00::103 ");
}

}  // namespace
}  // namespace netip
