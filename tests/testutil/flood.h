// Floods of connections against a running service, as a caller without the
// token would send them, with the service's memory sampled and a caller with
// the token timed meanwhile. Shared by the fault tests and the benchmarks.
// One flood at a time per object; not for concurrent use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace testutil {

// Resident memory of process pid, now and at its peak, in KiB (from
// /proc/<pid>/status); 0 when unknown.
struct Memory {
  long rss_kib = 0;
  long peak_kib = 0;
};
Memory MemoryOf(pid_t pid);

// Open descriptors and threads of process pid.
int DescriptorsOf(pid_t pid);
int ThreadsOf(pid_t pid);

// Raises this process's soft limit on open files to the hard limit; returns
// the new soft limit.
long RaiseFileLimit();

struct FloodPlan {
  int port = 0;
  pid_t pid = 0;  // the service, for its memory
  int connections = 1000;
  std::size_t head_bytes = 960 * 1024;  // sent of each head, never finished
  std::size_t chunk = 16 * 1024;        // per connection per round
  std::chrono::milliseconds round_pause{5};
  // Requests of the caller with the token, one at a time; empty: none.
  std::string probe_request;
  std::chrono::milliseconds wait_for_close{15'000};  // after the last byte sent
};

struct FloodReport {
  int opened = 0;
  int closed_by_server = 0;  // every connection, once the server is done
  int answered_408 = 0;
  int answered_431 = 0;
  double seconds_to_close_all = -1;  // from the first byte sent; -1: some stayed open
  long peak_rss_kib = 0;             // sampled while the flood ran
  long rss_after_kib = 0;            // once every connection was closed
  std::vector<double> probe_ms;      // latencies of the caller with the token
  int probe_failures = 0;            // probes not answered 200
  double ProbeQuantile(double q) const;
};

// Opens plan.connections connections, sends each an unfinished request head
// of plan.head_bytes bytes in chunks, round after round, and waits until the
// server has closed them all (or wait_for_close passed).
FloodReport FloodWithUnfinishedHeads(const FloodPlan& plan);

// Opens n connections; when kept_alive, each first sends one request
// (request) and reads its answer, else sends nothing. Returns the number the
// server closed within wait, and the seconds until the last one closed.
struct IdleReport {
  int opened = 0;
  int closed = 0;
  double seconds_to_close_all = -1;
};
IdleReport HoldIdleConnections(int port, int n, const std::string& request, std::chrono::milliseconds wait);

}  // namespace testutil
