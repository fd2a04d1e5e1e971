// The status line and header section that the server sends for a finished
// answer, with "Date", "Content-Length" and "Connection" filled in.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace http {

// Whether the comma-separated list value holds token (any letter case).
bool HasToken(std::string_view value, std::string_view token);

// Appends "HTTP/1.1 <status> <reason>", the committed header fields (those
// with a valid name; a line break inside a value becomes a space), then
// "Content-Length" with the body's size unless the status allows no body,
// "Date" unless the handler set one, and the "Connection" field that tells an
// HTTP/1.1 client the connection closes (close) or an HTTP/1.0 client that it
// stays open (!close). Fields the server owns ("Content-Length",
// "Transfer-Encoding", "Connection") are not copied from the handler's.
// w must be finished (ResponseWriter::Finish).
void AppendResponseHead(std::string& out, const ResponseWriter& w, int request_version, bool close);

}  // namespace http
