// Floods a running Kestrum as callers without the token would, and prints
// what the service did with it:
//   flood heads PORT PID TOKEN   1,000 connections, each 960 KiB of a head that never ends
//   flood idle PORT PID TOKEN    2,000 connections that say nothing more (half after one request)
// PID is the service's, for its memory, descriptors and threads.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "testutil/flood.h"

namespace {

// The request a caller with the token sends. It asks the service to close after answering, and
// Idle removes that header to get a keep-alive request instead.
std::string Get(const std::string& token) {
  return "GET /config/1 HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
}

// Memory is sampled before and after the flood. The peak printed comes from the after sample, and
// the resident figure after comes from the flood's own report. The limits in the printed lines are
// text only: the function returns 0 whatever the numbers are.
int Heads(int port, pid_t pid, const std::string& token) {
  testutil::FloodPlan plan;
  plan.port = port;
  plan.pid = pid;
  plan.probe_request = Get(token);
  plan.wait_for_close = std::chrono::seconds(30);
  const auto before = testutil::MemoryOf(pid);
  const auto r = testutil::FloodWithUnfinishedHeads(plan);
  const auto after = testutil::MemoryOf(pid);
  std::printf("unfinished heads: %d connections x %zu KiB\n", r.opened, plan.head_bytes / 1024);
  std::printf("  resident memory: %.1f MiB before, peak %.1f MiB (limit 128), %.1f MiB after (limit 32)\n",
              before.rss_kib / 1024.0, after.peak_kib / 1024.0, r.rss_after_kib / 1024.0);
  std::printf("  closed by the service: %d of %d, all within %.1f s (head limit + 5 s = 15 s); 408: %d, 431: %d\n",
              r.closed_by_server, r.opened, r.seconds_to_close_all, r.answered_408, r.answered_431);
  std::printf("  caller with the token: %zu requests, p50 %.1f ms, p99 %.1f ms (limit 200), %d not answered 200\n",
              r.probe_ms.size(), r.ProbeQuantile(0.5), r.ProbeQuantile(0.99), r.probe_failures);
  return 0;
}

int Idle(int port, pid_t pid, const std::string& token) {
  // Descriptor and thread counts are taken before any connection opens, so they can be set against
  // the counts taken once both holders are done.
  const int fds = testutil::DescriptorsOf(pid), threads = testutil::ThreadsOf(pid);
  testutil::IdleReport fresh, kept;
  // Two threads each hold 1,000 connections at the same time for up to 150 s. One thread sends
  // nothing, and the other sends one keep-alive request first. Each thread writes only its own
  // report, which is read after the joins.
  std::thread a([&] { fresh = testutil::HoldIdleConnections(port, 1000, "", std::chrono::seconds(150)); });
  std::thread b([&] {
    std::string keep_alive = Get(token);
    // Cuts the 19 bytes of "Connection: close\r\n" (17 characters plus CR LF), so the request no
    // longer asks the service to close.
    keep_alive.erase(keep_alive.find("Connection: close\r\n"), 19);
    kept = testutil::HoldIdleConnections(port, 1000, keep_alive, std::chrono::seconds(150));
  });
  a.join();
  b.join();
  // The after counts are taken one second after both holders have returned.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf(
      "idle connections: %d fresh closed after %.1f s (head limit 10 s), %d kept-alive after %.1f s "
      "(idle limit 120 s)\n",
      fresh.closed, fresh.seconds_to_close_all, kept.closed, kept.seconds_to_close_all);
  std::printf("  descriptors %d before, %d after; threads %d before, %d after\n", fds, testutil::DescriptorsOf(pid),
              threads, testutil::ThreadsOf(pid));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s heads|idle PORT PID TOKEN\n", argv[0]);
    return 2;
  }
  // Raised first, since a flood opens up to 2,000 sockets in this process.
  testutil::RaiseFileLimit();
  const std::string what = argv[1];
  // atoi gives 0 for text that is no number, and nothing here rejects that.
  const int port = std::atoi(argv[2]);
  const pid_t pid = std::atoi(argv[3]);
  if (what == "heads") return Heads(port, pid, argv[4]);
  if (what == "idle") return Idle(port, pid, argv[4]);
  std::fprintf(stderr, "unknown flood %s\n", argv[1]);
  return 2;
}
