/*
 * Builds canned responses on a ResponseWriter by setting header fields, committing a status and
 * writing a short body. Error and redirect replies both go through the writer's usual header and
 * Write path.
 */
#include "http/reply.h"

#include <string>

#include "http/status.h"

namespace http {

namespace {

// Escapes the five HTML-special characters, so a location holding quotes or angle brackets stays
// inside the href attribute as text.
void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

}  // namespace

void Error(ResponseWriter& w, std::string_view message, int status) {
  HeaderMap& h = w.Header();
  // A length set for the handler's own body would not match the error text that replaces it.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(message);
  (void)w.Write("\n");
}

void NotFound(ResponseWriter& w) {
  Error(w, "404 page not found", kStatusNotFound);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  HeaderMap& h = w.Header();
  // This is read before Location is set, so only a content type already chosen by the caller
  // suppresses the HTML body.
  const bool had_type = h.Has("Content-Type");
  const bool get_or_head = r.Method() == "GET" || r.Method() == "HEAD";
  h.Set("Location", location);
  if (!had_type && get_or_head) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_type && get_or_head) {
    // For HEAD the server drops the body but still announces its length.
    std::string body = "<a href=\"";
    AppendHtmlEscaped(body, location);
    body += "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    (void)w.Write(body);
  }
}

}  // namespace http
