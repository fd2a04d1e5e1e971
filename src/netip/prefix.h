// IP addresses and prefixes: strict prefix parsing, canonical (RFC 5952) text
// and its exact reading, and 128-bit address arithmetic. Plain values; safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace netip {

class Addr {
 public:
  static Addr V6(const std::array<std::uint8_t, 16>& bytes);
  static Addr V4(const std::array<std::uint8_t, 4>& bytes);

  bool Is4() const { return is4_; }
  const std::array<std::uint8_t, 16>& Bytes16() const { return bytes_; }  // v4 in the last 4

  // The next address, or nullopt past the last address of the family.
  std::optional<Addr> Next() const { return Plus(1); }
  // This address plus n, or nullopt past the last address of the family.
  std::optional<Addr> Plus(std::uint64_t n) const;
  // This address minus base, when both are of one family, this one is not
  // below base and the difference is below 2^64; nullopt otherwise.
  std::optional<std::uint64_t> OffsetFrom(const Addr& base) const;

  // Canonical text: RFC 5952 for IPv6 (IPv4-mapped addresses end in dotted
  // form), dotted decimal for IPv4.
  std::string String() const;
  void AppendTo(std::string& out) const;

  bool operator==(const Addr&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  bool is4_ = false;
};

struct Prefix {
  Addr addr;  // as written: host bits are kept
  int bits = 0;
};

// Parses "<address>/<length>": the length is decimal without sign or leading
// zeros and at most 32 or 128; no zone. The error quotes the text and names
// the defect.
errors::Result<Prefix> ParsePrefix(std::string_view s);

// Parses a bare IPv4 or IPv6 address (no zone).
errors::Result<Addr> ParseAddr(std::string_view s);

// The IPv6 address whose canonical text (Addr::String) is exactly s, or
// nullopt for any other text: upper case, leading zeros, a "::" elsewhere or
// missing, a dotted tail on an address that is not IPv4-mapped, an IPv4
// address. Cheaper than ParseAddr followed by String.
std::optional<Addr> ParseCanonicalV6(std::string_view s);

}  // namespace netip
