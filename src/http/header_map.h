// An ordered list of HTTP header fields whose names compare without regard to
// ASCII letter case; a name may occur several times. Concurrent reads are
// safe; a change needs exclusive access and invalidates every view handed out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The usual spelling of a header name: first letter and every letter after a
// hyphen upper case, the rest lower case ("content-type" -> "Content-Type").
// A name holding a byte that may not appear in a header name is kept as is.
std::string CanonicalHeaderKey(std::string_view name);

// True when name is a non-empty token, the grammar of a header field name.
bool ValidHeaderName(std::string_view name);

class HeaderMap {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // The value of the first field named name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the fields named name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  // Appends a field; the name is stored in its canonical spelling.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field named name with one field holding value.
  void Set(std::string_view name, std::string_view value);
  // Removes every field named name.
  void Del(std::string_view name);
  // Removes every field but keeps the storage for reuse.
  void Clear();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Field operator[](std::size_t i) const;
  // Bytes held, garbage of removed fields included.
  std::size_t capacity() const { return text_.capacity(); }
  void ShrinkToFit();

 private:
  struct Entry {
    std::uint32_t name_off, name_len, value_off, value_len;
  };

  std::string_view NameOf(const Entry& e) const { return {text_.data() + e.name_off, e.name_len}; }
  std::string_view ValueOf(const Entry& e) const { return {text_.data() + e.value_off, e.value_len}; }
  void Compact();
  bool Aliases(std::string_view s) const;

  std::string text_;  // names and values, back to back
  std::vector<Entry> entries_;
  std::size_t garbage_ = 0;  // bytes of text_ no entry refers to
};

// ASCII case-insensitive equality, as header names are compared.
bool EqualFold(std::string_view a, std::string_view b);

// s without the optional white space (spaces and tabs) around a field value.
std::string_view TrimOws(std::string_view s);

}  // namespace http
