#include "cmd/db/address_text.h"

#include <string>

#include "netip/prefix.h"

namespace db {

namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// Dotted forms are rare; they go through the general parser and a rewrite.
std::optional<Bytes16> parseBySlowPath(std::string_view addr) {
  auto a = netip::ParseAddr(addr);
  if (!a || a->Is4()) return std::nullopt;
  std::string canonical;
  a->AppendTo(canonical);
  if (canonical != addr) return std::nullopt;
  return a->Bytes16();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is never canonical
}

}  // namespace

std::optional<Bytes16> ParseCandidateText(std::string_view text) {
  constexpr std::string_view kSuffix = "/128";
  if (!text.ends_with(kSuffix)) return std::nullopt;
  std::string_view addr = text.substr(0, text.size() - kSuffix.size());
  if (addr.find('.') != std::string_view::npos) return parseBySlowPath(addr);

  // Groups as written, and where the "::" stands (the number of groups before it).
  unsigned groups[8] = {};
  int count = 0;
  int gap = -1;
  std::size_t i = 0;
  if (addr.starts_with("::")) {
    gap = 0;
    i = 2;
  }
  while (i < addr.size()) {
    if (count == 8) return std::nullopt;
    unsigned value = 0;
    std::size_t start = i;
    for (; i < addr.size() && addr[i] != ':'; ++i) {
      int d = hexDigit(addr[i]);
      if (d < 0 || i - start == 4) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(d);
    }
    std::size_t len = i - start;
    if (len == 0 || (len > 1 && addr[start] == '0')) return std::nullopt;
    groups[count++] = value;
    if (i == addr.size()) break;
    ++i;  // the ':'
    if (i < addr.size() && addr[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = count;
      ++i;
    } else if (i == addr.size()) {
      return std::nullopt;  // a single trailing ':'
    }
  }

  unsigned full[8] = {};
  int gapLen = 0;
  if (gap < 0) {
    if (count != 8) return std::nullopt;
    for (int g = 0; g < 8; ++g) full[g] = groups[g];
  } else {
    gapLen = 8 - count;
    if (gapLen < 2) return std::nullopt;  // "::" never stands for one group
    for (int g = 0; g < gap; ++g) full[g] = groups[g];
    for (int g = gap; g < count; ++g) full[g + gapLen] = groups[g];
  }

  // The canonical text shortens the longest run of two or more zero groups,
  // the first one on a tie, and nothing else.
  int bestStart = -1, bestLen = 1;
  for (int g = 0; g < 8;) {
    if (full[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && full[g] == 0) ++g;
    if (g - start > bestLen) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  if (gap < 0 ? bestStart != -1 : (bestStart != gap || bestLen != gapLen)) return std::nullopt;

  Bytes16 bytes;
  for (int g = 0; g < 8; ++g) {
    bytes[2 * g] = static_cast<std::uint8_t>(full[g] >> 8);
    bytes[2 * g + 1] = static_cast<std::uint8_t>(full[g]);
  }
  // An IPv4-mapped address is written with its dotted tail.
  bool mapped = full[5] == 0xffff;
  for (int g = 0; g < 5 && mapped; ++g) mapped = full[g] == 0;
  if (mapped) return std::nullopt;
  return bytes;
}

}  // namespace db
