// The answer a handler builds: status, header fields and body, all buffered
// until the handler returns, so the server always knows the body's length.
// Used by one handler at a time; not safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "http/header_map.h"

namespace http {

class ResponseWriter {
 public:
  ResponseWriter() = default;

  // The header fields to send. Changes after the status has been sent
  // (WriteHeader, or the first Write) no longer reach the answer.
  HeaderMap& Header() { return header_; }

  // Sends the status with the current header fields. Only the first call
  // counts; a later one is reported as a server diagnostic and ignored.
  void WriteHeader(int status);

  // Appends to the body, first sending status 200 when no status was sent.
  // Fails only when the status sent allows no body (1xx, 204, 304).
  errors::Status Write(std::string_view data);

  // What the answer holds so far, for the server and for tests.
  int StatusCode() const { return status_; }             // 0 until committed
  const HeaderMap& SentHeader() const { return sent_; }  // as committed
  std::string_view Body() const { return body_; }

  // Completes the answer once the handler has returned: status 200 when none
  // was sent; and, when the status allows a body, the body is not empty and
  // neither "Content-Type" nor "Content-Encoding" was set, a "Content-Type"
  // sniffed from the body's first bytes.
  void Finish();

  // Empties the answer for the next request, keeping the storage.
  void Reset();
  // Releases storage grown beyond what a usual answer needs.
  void ShrinkIfLarge(std::size_t limit);

 private:
  HeaderMap header_;
  HeaderMap sent_;
  std::string body_;
  int status_ = 0;
  bool committed_ = false;
};

}  // namespace http
