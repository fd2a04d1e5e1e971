/*
 * Serializes a finished ResponseWriter into an HTTP/1.1 status line and header section, appended
 * to out. The framing fields the server owns are skipped from the handler's set and generated here
 * from the body size and the connection state.
 */
#include "http/response_head.h"

#include <charconv>

#include "http/header_map.h"
#include "http/http_date.h"
#include "http/status.h"

namespace http {

namespace {

bool ServerOwned(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection");
}

void AppendNumber(std::string& out, std::size_t v) {
  char buf[24];
  // 24 bytes hold any 64-bit decimal, which has at most 20 digits, so to_chars cannot run out of
  // room.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    // Each comma-separated item is trimmed before it is compared, so "keep-alive, Upgrade" holds
    // "upgrade". An empty value holds nothing.
    if (EqualFold(TrimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void AppendResponseHead(std::string& out, const ResponseWriter& w, int request_version, bool close) {
  const int status = w.StatusCode();
  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  out += StatusText(status);
  out += "\r\n";

  const HeaderMap& h = w.SentHeader();
  bool have_date = false;
  for (std::size_t i = 0; i < h.size(); ++i) {
    HeaderMap::Field f = h[i];
    if (!ValidHeaderName(f.name) || ServerOwned(f.name)) continue;
    if (EqualFold(f.name, "Date")) have_date = true;
    out += f.name;
    out += ": ";
    std::size_t start = out.size();
    out += f.value;
    for (std::size_t j = start; j < out.size(); ++j) {
      // Replacing CR and LF keeps each field on one line, so a value cannot start a new field or
      // end the header section.
      if (out[j] == '\r' || out[j] == '\n') out[j] = ' ';
    }
    out += "\r\n";
  }
  if (BodyAllowedForStatus(status)) {
    out += "Content-Length: ";
    AppendNumber(out, w.Body().size());
    out += "\r\n";
  }
  if (!have_date) {
    out += "Date: ";
    AppendHttpDateNow(out);
    out += "\r\n";
  }
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close by default, so only a
  // departure from each default is announced.
  if (close && request_version >= 11) {
    out += "Connection: close\r\n";
  } else if (!close && request_version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

}  // namespace http
