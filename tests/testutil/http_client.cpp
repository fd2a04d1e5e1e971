/*
 * A small blocking HTTP/1.1 client for tests. Connect makes an IPv4 or IPv6 TCP socket. HttpClient
 * owns one connection and buffers received bytes in in_, so each Read parses one response head and
 * its Content-Length body and leaves any following bytes for the next Read. ParseHead turns a head
 * into a status and lower-cased field names. The free helpers build request text, send raw bytes
 * on a one-off connection, or parse a response that has already been read.
 */
#include "testutil/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

namespace testutil {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The status line and fields of a head (without its blank line); nullopt
// when it is not an HTTP/1.1 answer.
std::optional<Response> ParseHead(std::string_view head) {
  Response r;
  const std::size_t line_end = head.find("\r\n");
  r.status_line = std::string(head.substr(0, line_end));
  // The status line must be "HTTP/1.1 " followed by at least three characters. from_chars reads
  // those three, so "HTTP/1.1 408 Request Timeout" gives 408, while a non-digit there leaves
  // status at 0 and is rejected.
  if (r.status_line.size() < 12 || !r.status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
  int status = 0;
  std::from_chars(r.status_line.data() + 9, r.status_line.data() + 12, status);
  if (status == 0) return std::nullopt;
  r.status = status;
  // A head made of the status line alone is returned with no fields.
  if (line_end == std::string_view::npos) return r;
  for (std::size_t at = line_end + 2; at < head.size();) {
    std::size_t next = head.find("\r\n", at);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view line = head.substr(at, next - at);
    const std::size_t colon = line.find(':');
    // Any field line without a colon makes the whole head invalid. Values lose leading spaces
    // only.
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace(Lower(line.substr(0, colon)), std::string(value));
    at = next + 2;
  }
  return r;
}

}  // namespace

int Connect(int port, std::string_view address, bool nonblocking) {
  const std::string host(address);
  // An address is treated as IPv6 if it contains any colon.
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in a4{};
  sockaddr_in6 a6{};
  int rc;
  if (v6) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
  } else {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a4.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  }
  // A nonblocking connect that is still in progress counts as success; its outcome shows when the
  // socket is first used.
  if (rc != 0 && !(nonblocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Response::Header(std::string_view name) const {
  const auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

bool Response::Has(std::string_view name) const {
  return headers.contains(Lower(name));
}

// If the connect fails, fd_ stays negative and every later call fails at once. The timeouts make a
// stalled recv or send give up, which Fill and Send report as false.
HttpClient::HttpClient(int port, std::chrono::seconds timeout, std::string_view address) {
  fd_ = Connect(port, address);
  if (fd_ < 0) return;
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops over partial sends and retries on EINTR; a 0 or error result gives false.
bool HttpClient::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends at most one recv's worth of bytes. Gives false on close, error or receive timeout.
bool HttpClient::Fill() {
  if (fd_ < 0) return false;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

// Returns a default Response if the connection ends before a full head or body, or if the head
// does not parse. The head and its blank line are removed from in_ even when parsing fails. head
// skips the body, as for a HEAD answer. A response without Content-Length is returned head-only
// and leaves its body bytes in in_.
Response HttpClient::Read(bool head) {
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return {};
  }
  std::optional<Response> r = ParseHead(std::string_view(in_).substr(0, end));
  in_.erase(0, end + 4);
  if (!r) return {};
  if (head || !r->Has("Content-Length")) return *r;
  std::size_t length = 0;
  const std::string cl = r->Header("Content-Length");
  // A Content-Length that does not parse leaves length at 0, which gives an empty body.
  std::from_chars(cl.data(), cl.data() + cl.size(), length);
  while (in_.size() < length) {
    if (!Fill()) return {};
  }
  r->body = in_.substr(0, length);
  in_.erase(0, length);
  return *r;
}

Response HttpClient::RoundTrip(std::string_view request, bool head) {
  if (!Send(request)) return {};
  return Read(head);
}

// Reads until close, error or timeout, then empties the buffer and returns what it held.
std::string HttpClient::ReadToEnd() {
  while (Fill()) {
  }
  return std::exchange(in_, {});
}

// Gives true only when nothing is buffered and the next recv reports an orderly close or a reset.
// A byte that does arrive is consumed and gives false.
bool HttpClient::ReadsEof() {
  if (!in_.empty() || fd_ < 0) return false;
  char c;
  for (;;) {
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
}

std::string RequestText(std::string_view method, std::string_view target, std::string_view credential, bool close) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  if (!credential.empty()) r.append("Authorization: ").append(credential).append("\r\n");
  if (close) r.append("Connection: close\r\n");
  r.append("\r\n");
  return r;
}

Response Send(int port, std::string_view raw, bool head) {
  HttpClient c(port);
  if (!c.connected()) return {};
  c.Send(raw);
  Response r = c.Read(head);
  if (r && !head && !r.Has("Content-Length")) r.body = c.ReadToEnd();
  return r;
}

Response Request(int port, std::string_view method, std::string_view target, std::string_view token) {
  const std::string credential = token.empty() ? "" : "Bearer " + std::string(token);
  // The request always asks the server to close, so the ReadToEnd in Send stops when the answer
  // ends.
  return Send(port, RequestText(method, target, credential, true), method == "HEAD");
}

std::string Exchange(int port, std::string_view raw) {
  HttpClient c(port);
  if (!c.connected()) return "";
  c.Send(raw);
  return c.ReadToEnd();
}

// If raw has no blank line, the whole text is parsed as the head and the body stays empty.
Response ParseResponse(std::string_view raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  std::optional<Response> r = ParseHead(raw.substr(0, end));
  if (!r) return {};
  if (end != std::string_view::npos) r->body = std::string(raw.substr(end + 4));
  return *r;
}

}  // namespace testutil
