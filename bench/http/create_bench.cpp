// Cost of creating clients through a running service against the cost of the
// two tool runs that each creation makes. Sends sequential
// POST /create/{id} requests over one keep-alive connection to 127.0.0.1, and
// runs `wg` and `wg-quick` from the search path as many times directly, in
// alternating blocks so that both see the same load on the machine. Prints
// both per creation and the ratio created/spawned.
//
//   create_bench PORT TOKEN FIRST_ID COUNT
//
// The tools found on the search path should be the trivial stubs the service
// runs too. Exits 1 when a request is not answered 200.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "numparse/parse_int.h"
#include "process/run.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlock = 20;

class Client {
 public:
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  // Sends the request and reads one Content-Length framed answer; returns
  // its status code, or nothing when the connection failed.
  std::optional<int> RoundTrip(const std::string& request) {
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      sent += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    const std::string head = buf_.substr(0, head_end + 2);
    if (head.size() < 12) return std::nullopt;
    const int status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      static constexpr char kName[] = "content-length:";
      if (strncasecmp(head.c_str() + at + 2, kName, sizeof kName - 1) == 0) {
        length = std::strtoul(head.c_str() + at + 2 + sizeof kName - 1, nullptr, 10);
      }
    }
    while (buf_.size() < head_end + 4 + length) {
      if (!Fill()) return std::nullopt;
    }
    buf_.erase(0, head_end + 4 + length);
    return status;
  }

 private:
  bool Fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// The argument vectors of one peer change, with a key and address of the
// same shape as the service's.
bool spawnBoth(int i) {
  static const std::vector<std::string> kSave = {"wg-quick", "save", "wg0"};
  const std::vector<std::string> set = {"wg",
                                        "set",
                                        "wg0",
                                        "peer",
                                        "c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLTAwMDA=",
                                        "allowed-ips",
                                        "fd00::" + std::to_string(i + 2) + "/128"};
  std::string output;
  if (auto st = process::Run("wg", set, &output); !st) {
    std::fprintf(stderr, "wg: %s\n", st.error().message().c_str());
    return false;
  }
  output.clear();
  if (auto st = process::Run("wg-quick", kSave, &output); !st) {
    std::fprintf(stderr, "wg-quick: %s\n", st.error().message().c_str());
    return false;
  }
  return true;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT TOKEN FIRST_ID COUNT\n", argv[0]);
    return 2;
  }
  auto port = numparse::ParseInt64(argv[1]);
  auto first = numparse::ParseInt64(argv[3]);
  auto count = numparse::ParseInt64(argv[4]);
  if (!port || !first || !count || *count <= 0) {
    std::fprintf(stderr, "PORT, FIRST_ID and COUNT must be integers, COUNT above 0\n");
    return 2;
  }
  const std::string token = argv[2];

  Client client;
  if (!client.Connect(static_cast<int>(*port))) {
    std::perror("connect");
    return 1;
  }

  Clock::duration created{}, spawned{};
  for (std::int64_t done = 0; done < *count;) {
    const std::int64_t block = std::min<std::int64_t>(kBlock, *count - done);
    auto start = Clock::now();
    for (std::int64_t i = 0; i < block; ++i) {
      const std::string request = "POST /create/" + std::to_string(*first + done + i) +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                  "\r\nContent-Length: 0\r\n\r\n";
      auto status = client.RoundTrip(request);
      if (status != 200) {
        std::fprintf(stderr, "POST /create/%lld: %s %d\n", static_cast<long long>(*first + done + i),
                     status ? "status" : "connection failed", status.value_or(0));
        return 1;
      }
    }
    created += Clock::now() - start;
    start = Clock::now();
    for (std::int64_t i = 0; i < block; ++i) {
      if (!spawnBoth(static_cast<int>(done + i))) return 1;
    }
    spawned += Clock::now() - start;
    done += block;
  }

  const double n = static_cast<double>(*count);
  const double per_create = seconds(created) / n * 1e3;
  const double per_spawn = seconds(spawned) / n * 1e3;
  std::printf("creation: %lld sequential POST /create: %.3f ms each\n", static_cast<long long>(*count), per_create);
  std::printf("creation: wg + wg-quick run directly:     %.3f ms each\n", per_spawn);
  std::printf("creation: ratio created/spawned = %.2f (target <= 1.5)\n", per_create / per_spawn);
  return 0;
}
