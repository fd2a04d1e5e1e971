// Content-type detection from the first bytes of a body, after the MIME
// sniffing standard's rules for a server that sniffs its own answers.
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// How many leading bytes of a body DetectContentType looks at.
inline constexpr std::size_t kSniffLen = 512;

// The media type of data judged from at most its first kSniffLen bytes:
// "text/html; charset=utf-8", "image/png", ..., "text/plain; charset=utf-8"
// for text without binary control bytes, else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace http
