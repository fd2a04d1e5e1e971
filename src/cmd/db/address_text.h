// Reading a stored address text back as the candidate form that allocation
// writes: canonical IPv6 text followed by "/128". Pure functions; safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace db {

// The IPv6 address a when text is exactly the canonical text of a followed by
// "/128", nullopt for every other text (upper case, leading zeros, another
// prefix length, an IPv4 address, ...). Exact text is what counts: a text
// that names the same address another way is not a candidate text.
std::optional<std::array<std::uint8_t, 16>> ParseCandidateText(std::string_view text);

}  // namespace db
