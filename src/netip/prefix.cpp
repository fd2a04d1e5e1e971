#include "netip/prefix.h"

#include <string_view>

namespace netip {

namespace {

// A parse failure: the defect in words, without the input text, which the
// public functions add.
struct Defect {
  std::string what;
};

template <typename T>
using Parsed = std::expected<T, Defect>;

std::unexpected<Defect> Bad(std::string what) { return std::unexpected<Defect>(Defect{std::move(what)}); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Parsed<std::array<std::uint8_t, 4>> ParseDotted(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t field = 0;
  std::size_t i = 0;
  while (true) {
    if (field == 4) return Bad("IPv4 address has more than four fields");
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && IsDigit(s[i])) {
      if (i - start == 3) return Bad("IPv4 field is over 255");
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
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

Parsed<std::array<std::uint8_t, 16>> ParseColon(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int gap = -1;  // byte offset where "::" stands, if any
  std::size_t n = 0;  // bytes filled so far
  std::size_t i = 0;

  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == s.size()) return out;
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
      ++i;
    }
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
    out[n++] = static_cast<std::uint8_t>(value >> 8);
    out[n++] = static_cast<std::uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != ':') return Bad("unexpected character in IPv6 address");
    ++i;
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
    return out;
  }
  if (n == 16) return Bad("IPv6 address has \"::\" standing for no groups");
  // Move the bytes after the gap to the end and zero the gap.
  std::size_t tail = n - static_cast<std::size_t>(gap);
  for (std::size_t k = 0; k < tail; ++k) {
    out[15 - k] = out[n - 1 - k];
    out[n - 1 - k] = 0;
  }
  return out;
}

Parsed<Addr> ParseAny(std::string_view s) {
  if (s.empty()) return Bad("empty address");
  if (s.find('%') != std::string_view::npos) return Bad("zone not allowed");
  if (s.find(':') != std::string_view::npos) {
    auto b = ParseColon(s);
    if (!b) return Bad(b.error().what);
    return Addr::V6(*b);
  }
  auto b = ParseDotted(s);
  if (!b) return Bad(b.error().what);
  return Addr::V4(*b);
}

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

void AppendHexGroup(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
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

std::optional<Addr> Addr::Next() const {
  Addr next = *this;
  int first = is4_ ? 12 : 0;
  for (int i = 15; i >= first; --i) {
    if (++next.bytes_[i] != 0) return next;
  }
  return std::nullopt;  // every byte wrapped: this was the last address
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
  bool mapped = bytes_[10] == 0xff && bytes_[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = bytes_[i] == 0;
  if (mapped) {
    out += "::ffff:";
    AppendDotted(out, &bytes_[12]);
    return;
  }

  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(bytes_[2 * g]) << 8 | bytes_[2 * g + 1];

  // The longest run of two or more zero groups, the first one on a tie.
  int best_start = -1, best_len = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > best_len) {
      best_start = start;
      best_len = g - start;
    }
  }

  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    if (g > 0 && g != best_start + best_len) out += ':';
    AppendHexGroup(out, groups[g]);
  }
}

errors::Result<Addr> ParseAddr(std::string_view s) {
  auto a = ParseAny(s);
  if (!a) return errors::Fail(errors::Errorf("parsing address %q: %s", s, a.error().what));
  return *a;
}

errors::Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [s](std::string_view what) {
    return errors::Fail(errors::Errorf("parsing prefix %q: %s", s, what));
  };
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return fail("missing \"/\" and prefix length");
  auto addr = ParseAny(s.substr(0, slash));
  if (!addr) return fail(addr.error().what);
  auto bits = ParseBits(s.substr(slash + 1), addr->Is4() ? 32 : 128);
  if (!bits) return fail(bits.error().what);
  return Prefix{*addr, *bits};
}

}  // namespace netip
