// Ready-made answers: the plain-text error form, "not found" and redirects.
// Each works on the one ResponseWriter it is given; safe from any thread.
#pragma once

#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// Answers status with message as plain text: removes "Content-Length", sets
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options:
// nosniff", sends the status and writes the message and a line feed.
void Error(ResponseWriter& w, std::string_view message, int status);

// Error(w, "404 page not found", 404).
void NotFound(ResponseWriter& w);

// Answers status (a 3xx) with "Location: location". A GET or HEAD request
// without a content type set gets a short HTML body that links to location.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace http
