/*
 * Parses IPv4 dotted and IPv6 colon text strictly into 16-byte Addr values, writes canonical text
 * back, and does 128-bit arithmetic on addresses. An IPv4 address sits in the last four bytes with
 * is4_ set. The internal parsers return Parsed values whose Defect holds only the reason, and
 * ParseAddr and ParsePrefix wrap that reason with the quoted input. ParseColon also records where
 * "::" stood and whether every digit was plain. ParseCanonicalV6 compares this with
 * LongestZeroRun, the same run AppendTo compresses, so it accepts only text AppendTo would write.
 * Plus and OffsetFrom work on NumberOf's hi/lo halves and convert back with BytesOf.
 */
#include "netip/prefix.h"

#include <string_view>

namespace netip {

namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// A parse failure: the defect in words, without the input text, which the
// public functions add.
struct Defect {
  std::string what;
};

template <typename T>
using Parsed = std::expected<T, Defect>;

std::unexpected<Defect> Bad(std::string what) {
  return std::unexpected<Defect>(Defect{std::move(what)});
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts exactly four fields of one to three decimal digits, each at most 255 and without a
// leading zero; "1.2.3.4.5" fails at the top of the loop as its fifth field begins.
Parsed<std::array<std::uint8_t, 4>> ParseDotted(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t field = 0;
  std::size_t i = 0;
  while (true) {
    if (field == 4) return Bad("IPv4 address has more than four fields");
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && IsDigit(s[i])) {
      // A fourth digit means the field is at least 1000, so this is reported as over 255 before
      // the value can grow further.
      if (i - start == 3) return Bad("IPv4 field is over 255");
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    // No digits here means either a stray character or an empty field, as in "1..2" or a trailing
    // "1.2.3.".
    if (len == 0) {
      if (i < s.size() && s[i] != '.') return Bad("unexpected character in IPv4 address");
      return Bad("empty IPv4 field");
    }
    if (len > 1 && s[start] == '0') return Bad("IPv4 field has a leading zero");
    if (value > 255) return Bad("IPv4 field is over 255");
    out[field++] = static_cast<std::uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != '.') return Bad("unexpected character in IPv4 address");
    ++i;
  }
  if (field != 4) return Bad("IPv4 address has fewer than four fields");
  return out;
}

// An IPv6 address text read in full, with what decides whether it is the
// canonical text of its address.
struct ColonText {
  Bytes16 bytes{};
  int gap = -1;        // the group where "::" stands, -1 without one
  int gap_groups = 0;  // how many zero groups the "::" stands for
  bool plain = true;   // lower-case digits only, no group with a leading zero
};

// Each group fills two bytes of out, and n counts bytes. gap holds the byte offset where "::"
// appeared; the bytes after it are shifted to the end once parsing finishes.
Parsed<ColonText> ParseColon(std::string_view s) {
  ColonText t;
  Bytes16& out = t.bytes;
  int gap = -1;       // byte offset where "::" stands, if any
  std::size_t n = 0;  // bytes filled so far
  std::size_t i = 0;

  // A leading "::" is handled before the loop, which expects a group first; "::" alone is all
  // zeros, with the gap at group 0 standing for all eight groups.
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == s.size()) {
      t.gap = 0;
      t.gap_groups = 8;
      return t;
    }
  } else if (s.starts_with(":")) {
    return Bad("IPv6 address starts with a single colon");
  }

  while (i < s.size()) {
    if (n == 16) return Bad("IPv6 address has more than eight groups");
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && HexValue(s[i]) >= 0) {
      if (i - start == 4) return Bad("IPv6 group has more than four hex digits");
      value = value * 16 + static_cast<unsigned>(HexValue(s[i]));
      if (s[i] >= 'A' && s[i] <= 'F') t.plain = false;
      ++i;
    }
    // A dot after hex digits means the digits just read begin a dotted IPv4 tail, so that value is
    // dropped and ParseDotted rereads from start.
    if (i < s.size() && s[i] == '.') {
      // The rest is a dotted IPv4 address filling the last 32 bits.
      if (n > 12) return Bad("IPv6 address has no room for an IPv4 tail");
      auto v4 = ParseDotted(s.substr(start));
      if (!v4) return Bad(v4.error().what);
      for (std::uint8_t b : *v4) out[n++] = b;
      i = s.size();
      break;
    }
    if (i == start) {
      if (i < s.size() && s[i] != ':') return Bad("unexpected character in IPv6 address");
      return Bad("empty IPv6 group");
    }
    // "0db8" counts as not plain, but a single "0" does not.
    if (i - start > 1 && s[start] == '0') t.plain = false;
    out[n++] = static_cast<std::uint8_t>(value >> 8);
    out[n++] = static_cast<std::uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != ':') return Bad("unexpected character in IPv6 address");
    ++i;
    // A second colon marks "::". The gap is recorded as the bytes filled so far, and a trailing
    // "1::" ends the text here.
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return Bad("IPv6 address has more than one \"::\"");
      gap = static_cast<int>(n);
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return Bad("IPv6 address ends with a single colon");
    }
  }

  if (gap < 0) {
    if (n != 16) return Bad("IPv6 address has fewer than eight groups");
    return t;
  }
  if (n == 16) return Bad("IPv6 address has \"::\" standing for no groups");
  // Move the bytes after the gap to the end and zero the gap.
  std::size_t tail = n - static_cast<std::size_t>(gap);
  // Copying runs from the highest byte down, so every source byte is read before it is overwritten
  // when source and destination overlap. For "1::2", n=4 and gap=2, which moves bytes 2 and 3 to
  // 14 and 15 and zeroes them.
  for (std::size_t k = 0; k < tail; ++k) {
    out[15 - k] = out[n - 1 - k];
    out[n - 1 - k] = 0;
  }
  // Converts to group units; for "1::2", gap is group 1 and gap_groups is 6.
  t.gap = gap / 2;
  t.gap_groups = static_cast<int>(16 - n) / 2;
  return t;
}

// Any colon selects IPv6, so a colon address with a dotted tail becomes a V6 value; without a
// colon the text must be dotted IPv4.
Parsed<Addr> ParseAny(std::string_view s) {
  if (s.empty()) return Bad("empty address");
  if (s.find('%') != std::string_view::npos) return Bad("zone not allowed");
  if (s.find(':') != std::string_view::npos) {
    auto t = ParseColon(s);
    if (!t) return Bad(t.error().what);
    return Addr::V6(t->bytes);
  }
  auto b = ParseDotted(s);
  if (!b) return Bad(b.error().what);
  return Addr::V4(*b);
}

// With leading zeros refused, four or more digits means at least 1000, which is over either
// maximum; checking the size first keeps the accumulation small. A sign fails the digit check.
Parsed<int> ParseBits(std::string_view s, int max) {
  if (s.empty()) return Bad("empty prefix length");
  for (char c : s) {
    if (!IsDigit(c)) return Bad("prefix length is not a decimal number");
  }
  if (s.size() > 1 && s[0] == '0') return Bad("prefix length has a leading zero");
  if (s.size() > 3) return Bad("prefix length is too large");
  int bits = 0;
  for (char c : s) bits = bits * 10 + (c - '0');
  if (bits > max) return Bad(max == 32 ? "prefix length is over 32" : "prefix length is over 128");
  return bits;
}

// Writes up to three digits without leading zeros, enough for any byte value.
void AppendDecimal(std::string& out, unsigned v) {
  if (v >= 100) out += static_cast<char>('0' + v / 100);
  if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendDotted(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    AppendDecimal(out, b[i]);
  }
}

// True for ::ffff:a.b.c.d, that is, ten zero bytes followed by ff ff.
bool IsMapped(const Bytes16& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

struct Groups {
  unsigned g[8];
};

Groups GroupsOf(const Bytes16& b) {
  Groups out;
  for (int i = 0; i < 8; ++i) out.g[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
  return out;
}

// The run of zero groups that the canonical text writes as "::": the longest
// run of two or more, the first one on a tie. start is -1 when there is none.
struct ZeroRun {
  int start = -1;
  int len = 0;
};

// The strict greater-than keeps the first of equal runs. For groups 1:0:0:2:0:0:3:4 the run starts
// at 1 with length 2, and a single zero group is never chosen.
ZeroRun LongestZeroRun(const Groups& groups) {
  ZeroRun best;
  for (int g = 0; g < 8;) {
    if (groups.g[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups.g[g] == 0) ++g;
    if (g - start >= 2 && g - start > best.len) best = {start, g - start};
  }
  return best;
}

// An address as a 128-bit number.
struct Number {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

Number NumberOf(const Bytes16& b) {
  Number v;
  for (int i = 0; i < 8; ++i) v.hi = v.hi << 8 | b[i];
  for (int i = 8; i < 16; ++i) v.lo = v.lo << 8 | b[i];
  return v;
}

Bytes16 BytesOf(Number v) {
  Bytes16 b;
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(v.hi >> (56 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(v.lo >> (56 - 8 * i));
  }
  return b;
}

// a - b; the caller has checked that a is not below b.
Number Minus(Number a, Number b) {
  // Subtracts one from hi when the low halves borrow.
  return {a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo};
}

bool Below(Number a, Number b) {
  return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
}

void AppendHexGroup(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Leading zero nibbles are skipped, but the last nibble is always written, so group 0 prints
    // as "0".
    if (d != 0 || started || shift == 0) {
      out += kDigits[d];
      started = true;
    }
  }
}

}  // namespace

Addr Addr::V6(const std::array<std::uint8_t, 16>& bytes) {
  Addr a;
  a.bytes_ = bytes;
  return a;
}

Addr Addr::V4(const std::array<std::uint8_t, 4>& bytes) {
  Addr a;
  for (int i = 0; i < 4; ++i) a.bytes_[12 + i] = bytes[i];
  a.is4_ = true;
  return a;
}

std::optional<Addr> Addr::Plus(std::uint64_t n) const {
  const Number v = NumberOf(bytes_);
  // An IPv4 value only ever has its low 32 bits set, so its last address is 2^32-1.
  const Number last = is4_ ? Number{0, 0xffffffff} : Number{~std::uint64_t{0}, ~std::uint64_t{0}};
  if (Below(Minus(last, v), Number{0, n})) return std::nullopt;
  Number sum{v.hi, v.lo + n};
  if (sum.lo < v.lo) ++sum.hi;
  // The copy keeps the family flag.
  Addr out = *this;
  out.bytes_ = BytesOf(sum);
  return out;
}

std::optional<std::uint64_t> Addr::OffsetFrom(const Addr& base) const {
  if (is4_ != base.is4_) return std::nullopt;
  const Number a = NumberOf(bytes_);
  const Number b = NumberOf(base.bytes_);
  if (Below(a, b)) return std::nullopt;
  const Number d = Minus(a, b);
  // A nonzero high half means the difference is at least 2^64.
  if (d.hi != 0) return std::nullopt;
  return d.lo;
}

std::string Addr::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

void Addr::AppendTo(std::string& out) const {
  if (is4_) {
    AppendDotted(out, &bytes_[12]);
    return;
  }
  if (IsMapped(bytes_)) {
    out += "::ffff:";
    AppendDotted(out, &bytes_[12]);
    return;
  }

  const Groups groups = GroupsOf(bytes_);
  const ZeroRun run = LongestZeroRun(groups);
  // Once "::" is written, the next group needs no colon of its own. When no run exists, start+len
  // is -1, so every later group gets one; for example 1:0:0:2:0:0:0:0 is written "1:0:0:2::".
  for (int g = 0; g < 8; ++g) {
    if (g == run.start) {
      out += "::";
      g += run.len - 1;
      continue;
    }
    if (g > 0 && g != run.start + run.len) out += ':';
    AppendHexGroup(out, groups.g[g]);
  }
}

errors::Result<Addr> ParseAddr(std::string_view s) {
  auto a = ParseAny(s);
  if (!a) return errors::Fail(errors::Errorf("parsing address %q: %s", s, a.error().what));
  return *a;
}

errors::Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [s](std::string_view what) { return errors::Fail(errors::Errorf("parsing prefix %q: %s", s, what)); };
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return fail("missing \"/\" and prefix length");
  auto addr = ParseAny(s.substr(0, slash));
  if (!addr) return fail(addr.error().what);
  // The maximum length follows the parsed family, so an IPv6 text with a dotted tail allows up to
  // 128.
  auto bits = ParseBits(s.substr(slash + 1), addr->Is4() ? 32 : 128);
  if (!bits) return fail(bits.error().what);
  return Prefix{*addr, *bits};
}

std::optional<Addr> ParseCanonicalV6(std::string_view s) {
  if (s.find('.') != std::string_view::npos) {
    // Dotted tails are rare: only IPv4-mapped addresses are written so.
    auto a = ParseAny(s);
    // A dotted text is accepted only if it is IPv6 and String reproduces it byte for byte, which
    // leaves only the canonical mapped form.
    if (!a || a->Is4() || a->String() != s) return std::nullopt;
    return *a;
  }
  auto t = ParseColon(s);
  // Colon-only text for a mapped address is refused, because its canonical text ends in dotted
  // form.
  if (!t || !t->plain || IsMapped(t->bytes)) return std::nullopt;
  const ZeroRun run = LongestZeroRun(GroupsOf(t->bytes));
  // The written "::" must be the canonical run: "1:0:0:0:0:0:0:2" has no gap while the run starts
  // at 1, and "1::2:3:4:5:6:7" stands for one group where no run exists.
  if (run.start != t->gap || (run.start >= 0 && run.len != t->gap_groups)) return std::nullopt;
  return Addr::V6(t->bytes);
}

}  // namespace netip
