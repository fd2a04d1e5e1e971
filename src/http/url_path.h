// The request target and its path: splitting a target into path and query,
// percent-decoding, and the clean form of a path. Pure functions; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace http {

// The parts of a request target. Views into the target.
struct RequestTarget {
  std::string_view path;   // escaped, as sent; "*" for the asterisk form;
                           // "" for an absolute form without a path ("/")
  std::string_view query;  // raw, without the "?"
  std::string_view host;   // authority of the absolute form, else ""
};

// Splits an origin-form ("/a?b"), absolute-form ("http://host/a?b") or
// asterisk-form ("*") target. Any other form, or a path with a malformed
// percent escape, is an error.
errors::Result<RequestTarget> ParseRequestTarget(std::string_view target);

// Appends s with every "%XX" escape decoded ("+" stays "+"). Returns false,
// leaving out in an unspecified state, when an escape is malformed.
bool AppendUnescaped(std::string& out, std::string_view s);

// The path with "." and ".." segments resolved and empty segments removed,
// always starting with "/" and keeping a trailing slash: "//a/./b/../c/" ->
// "/a/c/".
std::string CleanPath(std::string_view path);

// Whether CleanPath(path) == path, without building the cleaned path.
bool IsCleanPath(std::string_view path);

}  // namespace http
