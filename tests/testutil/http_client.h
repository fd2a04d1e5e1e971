// The HTTP/1.1 client of the tests: a blocking TCP connection to a loopback
// address that may carry many requests, every read and write bounded by a
// time-out so that no test can hang, and one-shot helpers built on it.
// An HttpClient is used by one thread at a time; the free functions are
// thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace testutil {

// A TCP connection to address:port (an IPv4 or IPv6 literal), as a socket
// descriptor; -1 when it was refused. With nonblocking, the connection may
// still be under way when it returns.
int Connect(int port, std::string_view address = "127.0.0.1", bool nonblocking = false);

// One answer; status 0 when none came whole (closed, time-out, not HTTP/1.1).
struct Response {
  int status = 0;
  std::string status_line;
  std::multimap<std::string, std::string> headers;  // names lower-cased, in the order sent
  std::string body;

  explicit operator bool() const { return status != 0; }
  // The first value of the field, its name in any case; "" when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::seconds timeout = std::chrono::seconds(10),
                      std::string_view address = "127.0.0.1");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(std::string_view bytes);
  // Reads one answer, its body framed by Content-Length (none for a HEAD
  // request, or without the field).
  Response Read(bool head = false);
  Response RoundTrip(std::string_view request, bool head = false);
  // Every byte until the server closes (or the time-out), pending ones first.
  std::string ReadToEnd();
  // True when the server has closed the connection and nothing more came.
  bool ReadsEof();
  // Bytes received but not yet taken by Read.
  const std::string& pending() const { return in_; }

 private:
  bool Fill();  // reads more into in_; false on close, error or time-out

  int fd_ = -1;
  std::string in_;
};

// "<method> <target> HTTP/1.1" with Host and, when credential is not empty,
// "Authorization: <credential>"; keep-alive unless close.
std::string RequestText(std::string_view method, std::string_view target, std::string_view credential = "",
                        bool close = false);

// Sends raw on a new connection to 127.0.0.1:port and reads one answer; an
// answer without Content-Length takes the rest until the server closes.
Response Send(int port, std::string_view raw, bool head = false);

// A request closing its connection, with "Bearer <token>" unless token is empty.
Response Request(int port, std::string_view method, std::string_view target, std::string_view token = "");

// Sends raw on a new connection and returns every byte the server sends
// until it closes the connection (or 10 s pass without data).
std::string Exchange(int port, std::string_view raw);

// One answer's head and body, without framing: the body is all after the head.
Response ParseResponse(std::string_view raw);

}  // namespace testutil
