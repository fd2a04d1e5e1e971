// A blocking HTTP/1.1 test client on a TCP socket to 127.0.0.1, with every
// read and write bounded by a time-out so that no test can hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "http/header_map.h"

namespace httptest {

// status comes from the three digits after "HTTP/1.1 ". header keeps fields in arrival order. body
// stays empty for head_only reads or when "Content-Length" is absent.
struct RawResponse {
  int status = 0;
  std::string status_line;
  http::HeaderMap header;
  std::string body;
};

// Owns one socket. Copying is deleted because the destructor closes fd_, and two copies would
// close it twice.
class TestClient {
 public:
  // Connects to 127.0.0.1, or to ::1 when ipv6.
  explicit TestClient(int port, bool ipv6 = false);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  // Reads one answer; its body by "Content-Length" unless head_only.
  std::optional<RawResponse> Read(bool head_only = false);
  // Sends request and reads its answer.
  std::optional<RawResponse> RoundTrip(std::string_view request, bool head_only = false);
  // True when the server has closed the connection and nothing more came.
  bool ReadsEof();
  // Bytes received but not yet taken by Read.
  const std::string& pending() const { return in_; }

 private:
  // Set as SO_RCVTIMEO and SO_SNDTIMEO, so a stalled recv or send fails after this many seconds.
  // Fill, Send and ReadsEof treat that failure as the end.
  static constexpr int kTimeoutSeconds = 10;

  bool Fill();  // reads more into in_; false on close, error or time-out

  // -1 whenever socket() or connect() failed.
  int fd_ = -1;
  // Holds bytes received past the last parsed answer, so several answers arriving in one recv are
  // consumed one Read at a time.
  std::string in_;
};

inline TestClient::TestClient(int port, bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  timeval tv{kTimeoutSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // TCP_NODELAY makes small writes go out at once instead of being held back for coalescing.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Both address forms are filled in, but only the one matching ipv6 is passed to connect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = htons(static_cast<uint16_t>(port));
  addr6.sin6_addr = in6addr_loopback;
  int rc = ipv6 ? ::connect(fd_, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6)
                : ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // On failure fd_ is reset to -1, so connected() reports false and the destructor does not close
  // again.
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

inline TestClient::~TestClient() {
  if (fd_ >= 0) ::close(fd_);
}

inline bool TestClient::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero return, a time-out or any other error gives false. A partial send loops on the
    // remainder.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Performs one successful recv of up to 16384 bytes. The loop only repeats after EINTR, and a
// return of 0 means the peer closed.
inline bool TestClient::Fill() {
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

inline std::optional<RawResponse> TestClient::Read(bool head_only) {
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  // head keeps the CRLF of the last header line so the header loop always finds a line end, and
  // the erase also removes the blank line. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxy", end is 21,
  // head is the first 23 bytes and "xy" stays in in_.
  std::string head = in_.substr(0, end + 2);
  in_.erase(0, end + 4);

  RawResponse r;
  std::size_t line_end = head.find("\r\n");
  r.status_line = head.substr(0, line_end);
  // 12 is "HTTP/1.1 " plus three status digits. If from_chars finds no digits, status stays 0.
  if (r.status_line.size() < 12 || !r.status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
  std::from_chars(r.status_line.data() + 9, r.status_line.data() + 12, r.status);
  // A head holding only the status line makes at equal head.size(), so the loop is skipped.
  for (std::size_t at = line_end + 2; at < head.size();) {
    std::size_t next = head.find("\r\n", at);
    std::string_view line = std::string_view(head).substr(at, next - at);
    std::size_t colon = line.find(':');
    // A header line without a colon fails the whole answer.
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.header.Add(line.substr(0, colon), value);
    at = next + 2;
  }
  // Without head_only or "Content-Length", any body bytes stay in in_ and would be read as the
  // next answer's head.
  if (head_only || !r.header.Has("Content-Length")) return r;
  std::size_t length = 0;
  std::string_view cl = r.header.Get("Content-Length");
  // An unparsable length leaves length at 0, giving an empty body.
  std::from_chars(cl.data(), cl.data() + cl.size(), length);
  while (in_.size() < length) {
    if (!Fill()) return std::nullopt;
  }
  r.body = in_.substr(0, length);
  // Bytes beyond the body stay buffered for the next Read.
  in_.erase(0, length);
  return r;
}

inline std::optional<RawResponse> TestClient::RoundTrip(std::string_view request, bool head_only) {
  if (!Send(request)) return std::nullopt;
  return Read(head_only);
}

inline bool TestClient::ReadsEof() {
  // Buffered bytes mean the server did send more, so the answer is false without touching the
  // socket.
  if (!in_.empty()) return false;
  char c;
  while (true) {
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as closed like an orderly end. A byte received here is not kept, and a
    // time-out gives false.
    if (n < 0 && errno == ECONNRESET) return true;
    return n == 0;
  }
}


}  // namespace httptest
