/*
 * Drives load against a service on localhost and samples the service's process through /proc.
 * FloodWithUnfinishedHeads keeps many nonblocking connections sending request heads that never
 * end, round after round, while an optional prober thread times complete requests. It then waits
 * for the server to close those connections and tallies 408 and 431 answers. HoldIdleConnections
 * opens connections that fall quiet and times how long the server takes to close them. MemoryOf,
 * DescriptorsOf and ThreadsOf read a process's status file and its fd and task directories.
 */
#include "testutil/flood.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "testutil/http_client.h"

namespace testutil {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A directory that cannot be read, for example that of a process that has exited, ends the loop
// through its error code and gives the count so far, usually 0.
int CountEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// One request on a new connection, closed after the answer; the status, or 0.
int Probe(int port, const std::string& request) {
  return HttpClient(port, std::chrono::seconds(5)).RoundTrip(request).status;
}

// fd becomes -1 once closed. reply stops growing once it holds 64 bytes, which is enough to match
// a status line.
struct Flooder {
  int fd = -1;
  std::size_t sent = 0;
  std::string reply;
  bool open() const { return fd >= 0; }
};

// Reads what the server sent; closes the socket on its end. True when closed.
bool ReadReply(Flooder& f) {
  char buf[1024];
  while (true) {
    // The socket is nonblocking: EAGAIN or EINTR means nothing more to read for now and leaves it
    // open. A 0 read (peer closed) or any other error closes it.
    const ssize_t n = ::recv(f.fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (f.reply.size() < 64) f.reply.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    ::close(f.fd);
    f.fd = -1;
    return true;
  }
}

}  // namespace

Memory MemoryOf(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // atol skips the spaces after the field name and stops at " kB", leaving the number in KiB.
    if (line.starts_with("VmRSS:")) m.rss_kib = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) m.peak_kib = std::atol(line.c_str() + 6);
  }
  return m;
}

int DescriptorsOf(pid_t pid) {
  return CountEntries("/proc/" + std::to_string(pid) + "/fd");
}
int ThreadsOf(pid_t pid) {
  return CountEntries("/proc/" + std::to_string(pid) + "/task");
}

long RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  // The setrlimit result is not checked; the second getrlimit reports whatever soft limit is
  // actually in force.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long>(lim.rlim_cur);
}

double FloodReport::ProbeQuantile(double q) const {
  if (probe_ms.empty()) return -1;
  std::vector<double> sorted = probe_ms;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank with rounding. With 5 samples and q 0.9, i = 0.9*4+0.5 = 4.1, giving index 4, the
  // largest; q 0.5 gives index 2, the median. The min guards q above 1, and an empty list gives
  // -1.
  const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

FloodReport FloodWithUnfinishedHeads(const FloodPlan& plan) {
  FloodReport report;
  std::atomic<bool> done{false};
  std::thread prober;
  if (!plan.probe_request.empty()) {
    // The prober writes probe_ms and probe_failures without a lock. The main thread reads them
    // only after the join below, which follows done being set.
    prober = std::thread([&] {
      while (!done.load()) {
        const auto start = Clock::now();
        const int status = Probe(plan.port, plan.probe_request);
        report.probe_ms.push_back(Seconds(Clock::now() - start) * 1000);
        if (status != 200) ++report.probe_failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  std::vector<Flooder> conns(static_cast<std::size_t>(plan.connections));
  for (Flooder& f : conns) {
    // Nonblocking sockets keep connects and sends from stalling the round loop. A failed connect
    // leaves fd at -1, and that connection is skipped from then on.
    f.fd = Connect(plan.port, "127.0.0.1", true);
    if (f.fd >= 0) ++report.opened;
  }
  // "X-Fill: aaaa..." after a request line, never followed by the blank line.
  std::string chunk(plan.chunk, 'a');
  const std::string start_line = "GET /config/1 HTTP/1.1\r\nHost: flood\r\nX-Fill: ";
  const auto first_byte = Clock::now();
  auto sample = [&] { report.peak_rss_kib = std::max(report.peak_rss_kib, MemoryOf(plan.pid).rss_kib); };

  bool sending = true;
  // Each round gives every open connection at most one send, first the start line, then chunk
  // bytes of fill, capped so the total stops at head_bytes. With the defaults and whole sends,
  // that is 1 + 60 rounds for the 45-byte start line plus 983040 bytes. The loop ends once no open
  // connection has bytes left.
  while (sending) {
    sending = false;
    for (Flooder& f : conns) {
      if (!f.open()) continue;
      // Reading first catches a server close or reply before a send is spent on that connection.
      if (ReadReply(f)) continue;
      if (f.sent >= plan.head_bytes) continue;
      std::string_view data = f.sent == 0 ? std::string_view(start_line) : std::string_view(chunk);
      data = data.substr(0, std::min(data.size(), plan.head_bytes - f.sent));
      const ssize_t n = ::send(f.fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) f.sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        ReadReply(f);
        continue;
      }
      sending = sending || f.sent < plan.head_bytes;
    }
    sample();
    std::this_thread::sleep_for(plan.round_pause);
  }

  // wait_for_close counts from the end of sending. Each poll wakes within 50 ms, and ReadReply
  // collects replies until every socket is closed or the time runs out.
  const auto wait_end = Clock::now() + plan.wait_for_close;
  while (Clock::now() < wait_end) {
    std::vector<pollfd> fds;
    for (const Flooder& f : conns) {
      if (f.open()) fds.push_back({f.fd, POLLIN, 0});
    }
    if (fds.empty()) break;
    ::poll(fds.data(), fds.size(), 50);
    for (Flooder& f : conns) {
      if (f.open()) ReadReply(f);
    }
    sample();
  }
  int still_open = 0;
  for (Flooder& f : conns) {
    if (f.open()) {
      ++still_open;
      ::close(f.fd);
      f.fd = -1;
    }
    // Only replies starting with these status lines are counted. A connection closed without a
    // reply counts toward closed_by_server but toward neither tally.
    if (f.reply.starts_with("HTTP/1.1 408")) ++report.answered_408;
    if (f.reply.starts_with("HTTP/1.1 431")) ++report.answered_431;
  }
  report.closed_by_server = report.opened - still_open;
  // seconds_to_close_all stays -1 unless the server closed every connection.
  if (still_open == 0) report.seconds_to_close_all = Seconds(Clock::now() - first_byte);
  done = true;
  if (prober.joinable()) prober.join();
  // Freed memory goes back to the system as the last connections end.
  for (int i = 0; i < 40; ++i) {
    report.rss_after_kib = MemoryOf(plan.pid).rss_kib;
    // Tries up to 40 times at 50 ms intervals, about two seconds, and stops early once resident
    // memory is under 32 MiB.
    if (report.rss_after_kib < 32 * 1024) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return report;
}

// With a request, each connection sends it and waits up to 10 s for the first bytes of the answer,
// and a connection that fails either step is dropped. Only one recv is done, so the rest of the
// answer is drained in the poll loop below.
IdleReport HoldIdleConnections(int port, int n, const std::string& request, std::chrono::milliseconds wait) {
  IdleReport report;
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(port);
    if (fd < 0) continue;
    ++report.opened;
    if (!request.empty()) {
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[1024];
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0 || ::recv(fd, buf, sizeof buf, 0) <= 0) {
        ::close(fd);
        continue;
      }
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    fds.push_back(fd);
  }
  const auto start = Clock::now();
  const auto end = start + wait;
  std::vector<bool> closed(fds.size(), false);
  while (report.closed < static_cast<int>(fds.size()) && Clock::now() < end) {
    std::vector<pollfd> pfds;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!closed[i]) {
        pfds.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    }
    ::poll(pfds.data(), pfds.size(), 50);
    for (std::size_t k = 0; k < pfds.size(); ++k) {
      if (pfds[k].revents == 0) continue;
      char buf[1024];
      ssize_t r;
      while ((r = ::recv(fds[index[k]], buf, sizeof buf, 0)) > 0) {
      }
      if (r == 0 || (r < 0 && errno != EAGAIN)) {
        closed[index[k]] = true;
        ++report.closed;
      }
    }
  }
  // The time is measured from the start of waiting, not from when the connections were opened.
  if (report.closed == static_cast<int>(fds.size())) report.seconds_to_close_all = Seconds(Clock::now() - start);
  for (int fd : fds) ::close(fd);
  return report;
}

}  // namespace testutil
