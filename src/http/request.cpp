/*
 * Holds one parsed request and is reused across requests. Reset reloads the request line and
 * empties the rest while keeping storage, AddHeader and SetPathValue fill it in, and the accessors
 * return views into the request's own strings. Path and query are kept as offset spans into
 * target_ rather than as views, so they still resolve correctly after a Request is copied or
 * moved.
 */
#include "http/request.h"

#include <functional>

#include "http/url_path.h"

namespace http {

errors::Status Request::Reset(std::string_view method, std::string_view target, int version) {
  method_.assign(method);
  target_.assign(target);
  version_ = version;
  headers_.Clear();
  path_value_text_.clear();
  path_values_.clear();
  raw_path_ = query_ = {};

  // ParseRequestTarget runs on target_ rather than on target, so the parts it returns lie inside
  // target_ and their offsets can be taken.
  auto parts = ParseRequestTarget(target_);
  if (!parts) return errors::Fail(parts.error());
  auto span = [this](std::string_view part) -> Span {
    // An empty part becomes a zero span, which makes RawPath answer "/".
    if (part.empty()) return {};
    return {static_cast<std::uint32_t>(part.data() - target_.data()), static_cast<std::uint32_t>(part.size())};
  };
  raw_path_ = span(parts->path);
  query_ = span(parts->query);
  return errors::Ok();
}

void Request::AddHeader(std::string_view name, std::string_view value) {
  headers_.Add(name, TrimOws(value));
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  const char* base = path_value_text_.data();
  // This is the same test as HeaderMap::Aliases: append may reallocate path_value_text_ under a
  // view into it, so such arguments are copied and the call is repeated.
  auto aliases = [&](std::string_view s) {
    return std::less_equal<const char*>()(base, s.data()) &&
           std::less<const char*>()(s.data(), base + path_value_text_.size());
  };
  if (aliases(name) || aliases(value)) {
    std::string name_copy(name), value_copy(value);
    SetPathValue(name_copy, value_copy);
    return;
  }
  for (auto it = path_values_.begin(); it != path_values_.end(); ++it) {
    // Names compare exactly, letter case included. A repeated name replaces the earlier entry,
    // whose bytes stay in path_value_text_ until the next Reset.
    if (std::string_view(path_value_text_.data() + it->name.off, it->name.len) == name) {
      path_values_.erase(it);
      break;
    }
  }
  PathValueEntry e;
  e.name = {static_cast<std::uint32_t>(path_value_text_.size()), static_cast<std::uint32_t>(name.size())};
  path_value_text_.append(name);
  e.value = {static_cast<std::uint32_t>(path_value_text_.size()), static_cast<std::uint32_t>(value.size())};
  path_value_text_.append(value);
  path_values_.push_back(e);
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const PathValueEntry& e : path_values_) {
    if (std::string_view(path_value_text_.data() + e.name.off, e.name.len) == name) {
      return {path_value_text_.data() + e.value.off, e.value.len};
    }
  }
  return {};
}

void Request::ShrinkIfLarge(std::size_t limit) {
  // Only buffers above limit are shrunk, so a usual request keeps its storage for reuse.
  if (headers_.capacity() > limit) headers_.ShrinkToFit();
  if (target_.capacity() > limit) target_.shrink_to_fit();
  if (path_value_text_.capacity() > limit) path_value_text_.shrink_to_fit();
}

}  // namespace http
