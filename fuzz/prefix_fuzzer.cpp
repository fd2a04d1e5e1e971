// IP prefix and address text: netip::ParsePrefix, netip::ParseAddr and
// netip::ParseCanonicalV6 on the input, the canonical text and the successor step.
//
// Properties: whatever parses is also what the C library's inet_pton reads
// from the same text; the canonical text parses back to the same value and is
// its own canonical text; it is what inet_ntop writes (RFC 5952) apart from
// the IPv4-compatible form, which it does not use; Next adds one;
// ParseCanonicalV6 accepts exactly the texts that are an IPv6 address's
// canonical text.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "netip/prefix.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void CheckAddr(const netip::Addr& a, std::string_view text) {
  const std::string s(text);
  if (a.Is4()) {
    std::array<std::uint8_t, 4> sys{};
    if (::inet_pton(AF_INET, s.c_str(), sys.data()) != 1) Fail("accepted, inet_pton refuses", text);
    if (std::memcmp(sys.data(), a.Bytes16().data() + 12, 4) != 0) Fail("IPv4 value differs", text);
  } else if (text.find('%') == std::string_view::npos) {
    std::array<std::uint8_t, 16> sys{};
    if (::inet_pton(AF_INET6, s.c_str(), sys.data()) != 1) Fail("accepted, inet_pton refuses", text);
    if (sys != a.Bytes16()) Fail("IPv6 value differs", text);
  }

  const std::string canon = a.String();
  auto back = netip::ParseAddr(canon);
  if (!back || !(*back == a)) Fail("canonical text does not parse back", canon);
  if (back->String() != canon) Fail("canonical text is not stable", canon);

  if (!a.Is4()) {
    const auto& b = a.Bytes16();
    const bool zero96 = std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; });
    const bool compat = zero96 && (b[12] | b[13]) != 0;  // inet_ntop writes ::a.b.c.d here
    if (!compat) {
      char buf[INET6_ADDRSTRLEN];
      if (::inet_ntop(AF_INET6, b.data(), buf, sizeof buf) == nullptr) Fail("inet_ntop failed");
      if (canon != buf) Fail("canonical text differs from inet_ntop", canon + " vs " + buf);
    }
  }

  // Next: plus one, nothing past the last address of the family.
  auto next = a.Next();
  std::array<std::uint8_t, 16> want = a.Bytes16();
  const std::size_t low = a.Is4() ? 12 : 0;
  bool carry = true;
  for (std::size_t i = 16; i-- > low && carry;) {
    carry = ++want[i] == 0;
  }
  if (carry) {
    if (next) Fail("a successor past the last address", canon);
  } else if (!next || next->Bytes16() != want || next->Is4() != a.Is4()) {
    Fail("successor is not the address plus one", canon);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto parsed = netip::ParseAddr(input);
  if (parsed) CheckAddr(*parsed, input);
  const bool canonical6 = parsed && !parsed->Is4() && parsed->String() == input;
  auto exact = netip::ParseCanonicalV6(input);
  if (exact.has_value() != canonical6) Fail("exact reading disagrees with the canonical text", input);
  if (exact && !(*exact == *parsed)) Fail("exact reading gives another address", input);

  auto p = netip::ParsePrefix(input);
  if (!p) {
    if (p.error().message().find(input) == std::string::npos && input.find('"') == std::string_view::npos &&
        input.find('\\') == std::string_view::npos && input.find_first_of("\n\t\r") == std::string_view::npos) {
      // Printable input without quotes or escapes appears as written.
      bool printable = true;
      for (unsigned char c : input) printable = printable && c >= 0x20 && c < 0x7f;
      if (printable) Fail("the error does not quote the text", p.error().message());
    }
    return 0;
  }
  const std::size_t slash = input.rfind('/');
  if (slash == std::string_view::npos) Fail("a prefix without a slash parsed", input);
  const std::string_view addr_text = input.substr(0, slash);
  const std::string_view bits_text = input.substr(slash + 1);
  const int max_bits = p->addr.Is4() ? 32 : 128;
  if (p->bits < 0 || p->bits > max_bits) Fail("prefix length out of range", input);
  if (bits_text != std::to_string(p->bits)) Fail("length not plain decimal", input);
  auto a = netip::ParseAddr(addr_text);
  if (!a || !(*a == p->addr)) Fail("prefix address differs from the address text", input);
  CheckAddr(p->addr, addr_text);

  const std::string canon = p->addr.String() + "/" + std::to_string(p->bits);
  auto again = netip::ParsePrefix(canon);
  if (!again || !(again->addr == p->addr) || again->bits != p->bits) Fail("round trip failed", canon);
  return 0;
}
