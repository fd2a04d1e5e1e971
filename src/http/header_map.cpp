/*
 * Stores header fields in one shared text buffer: each Entry holds the offset and length of a name
 * and a value inside text_, so lookups scan entries_ in insertion order and build views on demand.
 * Add appends bytes, Del only drops entries and counts their bytes in garbage_, and Compact
 * rebuilds text_ once garbage dominates. Because Add, Set and Del can reallocate or rebuild text_,
 * they first copy any argument that points into text_.
 */
#include "http/header_map.h"

#include <functional>

namespace http {

namespace {

constexpr char ToLowerAscii(char c) {
  // ASCII letters differ by 32 between cases ('a' is 'A' + 32); every other byte, non-ASCII ones
  // included, passes through unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
constexpr char ToUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 maps 'A'..'Z' onto 'a'..'z', so one range test accepts both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// Writes the canonical spelling of name to out, which has name.size() bytes.
void Canonicalize(std::string_view name, char* out) {
  // An invalid name is copied byte for byte, so a name holding a space or colon keeps its
  // spelling.
  if (!ValidHeaderName(name)) {
    name.copy(out, name.size());
    return;
  }
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    out[i] = upper ? ToUpperAscii(c) : ToLowerAscii(c);
    // The next letter is upper case only after a hyphen, so "x-forwarded-for" becomes
    // "X-Forwarded-For".
    upper = c == '-';
  }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name.size(), '\0');
  Canonicalize(name, out.data());
  return out;
}

std::string_view HeaderMap::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    // Only the first match is returned, and an empty result cannot tell a missing field from one
    // with an empty value; Has makes that distinction.
    if (EqualFold(NameOf(e), name)) return ValueOf(e);
  }
  return {};
}

bool HeaderMap::Has(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualFold(NameOf(e), name)) return true;
  }
  return false;
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Entry& e : entries_) {
    if (EqualFold(NameOf(e), name)) out.push_back(ValueOf(e));
  }
  return out;
}

HeaderMap::Field HeaderMap::operator[](std::size_t i) const {
  // No bounds check is made here, so i must be below size().
  return {NameOf(entries_[i]), ValueOf(entries_[i])};
}

bool HeaderMap::Aliases(std::string_view s) const {
  const char* base = text_.data();
  // std::less on pointers gives a total order even for pointers into unrelated objects, so testing
  // whether s starts inside text_ is well defined.
  return std::less_equal<const char*>()(base, s.data()) && std::less<const char*>()(s.data(), base + text_.size());
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  if (Aliases(name) || Aliases(value)) {
    // The text lives in this map's own storage, which the append may move.
    std::string name_copy(name), value_copy(value);
    // The copies live outside text_, so the repeated call passes the alias test and recurses only
    // once.
    Add(name_copy, value_copy);
    return;
  }
  Entry e;
  e.name_off = static_cast<std::uint32_t>(text_.size());
  e.name_len = static_cast<std::uint32_t>(name.size());
  // The name's bytes are grown in place and canonicalized straight into them, so no temporary
  // string is built.
  text_.resize(text_.size() + name.size());
  Canonicalize(name, text_.data() + e.name_off);
  e.value_off = static_cast<std::uint32_t>(text_.size());
  e.value_len = static_cast<std::uint32_t>(value.size());
  text_.append(value);
  entries_.push_back(e);
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  if (Aliases(name) || Aliases(value)) {
    // Del may compact the storage under the views.
    std::string name_copy(name), value_copy(value);
    Set(name_copy, value_copy);
    return;
  }
  Del(name);
  Add(name, value);
}

void HeaderMap::Del(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (EqualFold(NameOf(e), name)) {
      // Removed bytes stay in text_ and are only counted; entries_ is packed in place, keeping the
      // order of the fields that remain.
      garbage_ += e.name_len + e.value_len;
    } else {
      entries_[kept++] = e;
    }
  }
  entries_.resize(kept);
  // Compaction needs both more than 1024 garbage bytes and garbage over half the buffer: 1600 of
  // 3000 bytes triggers it, but 1600 of 4000 does not.
  if (garbage_ > 1024 && garbage_ * 2 > text_.size()) Compact();
}

void HeaderMap::Clear() {
  // clear keeps the capacity of text_ and entries_ for the next request.
  text_.clear();
  entries_.clear();
  garbage_ = 0;
}

void HeaderMap::Compact() {
  std::string text;
  // Reserving the live size keeps the rebuild to one allocation, and entries keep their order, so
  // names and values end up back to back again.
  text.reserve(text_.size() - garbage_);
  for (Entry& e : entries_) {
    std::uint32_t name_off = static_cast<std::uint32_t>(text.size());
    text.append(NameOf(e));
    std::uint32_t value_off = static_cast<std::uint32_t>(text.size());
    text.append(ValueOf(e));
    e.name_off = name_off;
    e.value_off = value_off;
  }
  text_ = std::move(text);
  garbage_ = 0;
}

void HeaderMap::ShrinkToFit() {
  // Compacting first lets shrink_to_fit release everything but the live bytes.
  Compact();
  text_.shrink_to_fit();
  entries_.shrink_to_fit();
}

// Only space and tab are trimmed; other white space such as CR stays part of the value.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace http
