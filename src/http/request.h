// One HTTP request as the server hands it to a handler: the request line and
// the header fields. The body is read and discarded by the server, never kept.
// Handlers get it read-only, so concurrent reads are safe; the router sets the
// path values before the handler runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "http/header_map.h"

namespace http {

class Request {
 public:
  Request() = default;

  // Starts a new request: sets the request line and clears the header fields
  // and path values. Fails, as a 400 answer would, when the target is not an
  // origin-form, absolute-form or "*" target or has a malformed escape.
  // version is 10 for HTTP/1.0, 11 for HTTP/1.1.
  errors::Status Reset(std::string_view method, std::string_view target, int version = 11);
  // Appends a header field; white space around the value is removed.
  void AddHeader(std::string_view name, std::string_view value);
  void SetPathValue(std::string_view name, std::string_view value);
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }

  // The method exactly as sent ("GET"; "get" stays "get").
  std::string_view Method() const { return method_; }
  // The target's path as sent, still escaped.
  std::string_view RawPath() const { return raw_path_.len == 0 ? std::string_view("/") : Slice(raw_path_); }
  // The query without "?", as sent; "" when there is none.
  std::string_view Query() const { return Slice(query_); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }
  const HeaderMap& Headers() const { return headers_; }
  // The first value of the named header (any letter case), or "".
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  // The text the router matched to the wildcard {name}, decoded; "" if none.
  std::string_view PathValue(std::string_view name) const;
  // The peer's address as "ip:port" ("[ip]:port" for IPv6), when known.
  std::string_view RemoteAddr() const { return remote_addr_; }

  // Releases storage grown beyond what a usual request needs.
  void ShrinkIfLarge(std::size_t limit);

 private:
  struct Span {
    std::uint32_t off = 0, len = 0;
  };
  struct PathValueEntry {
    Span name, value;
  };

  std::string_view Slice(Span s) const { return {target_.data() + s.off, s.len}; }

  std::string method_;
  std::string target_;  // as sent; the spans below point into it
  Span raw_path_, query_;
  int version_ = 11;
  HeaderMap headers_;
  std::string path_value_text_;
  std::vector<PathValueEntry> path_values_;
  std::string remote_addr_;
};

}  // namespace http
