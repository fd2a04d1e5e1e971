// Stand-ins for the WireGuard tools `wg` and `wg-quick`, written as scripts
// into <dir>/bin, with their state in files under <dir>/state. Each run
// records its argument vector (joined by spaces after the tool's name) and
// its start and end times, prints the output and exits with the status
// chosen for its tool (nothing and 0 until then), and keeps a model of wg0:
// "wg set wg0 peer K allowed-ips A" puts peer K with A, a trailing "remove"
// drops it, and "wg-quick save wg0" copies the model to the saved file. A
// failing run and an argument vector that the service never uses (recorded
// as malformed, status 1) change nothing. Runs that overlap in time are
// counted, although the scripts themselves take turns on a lock file.
// A FakeWg may be used from any thread: its state lives in files.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// One tool run with the wall-clock times at which it began and ended.
struct ToolRun {
  std::chrono::system_clock::time_point start, end;
  std::string line;  // "wg set wg0 peer ..." or "wg-quick save wg0"
};

class FakeWg {
 public:
  explicit FakeWg(const std::filesystem::path& dir);

  // The PATH for the service: the fakes first, then the inherited one.
  std::string PathEnv() const;
  const std::filesystem::path& bin() const { return bin_; }

  // The exit status and the standard output of every later run of tool
  // ("wg" or "wg-quick").
  void SetStatus(std::string_view tool, int status, std::string_view output = "") const;
  // While set, every run takes 20 ms longer.
  void SetSlow(bool on) const;
  // While set, every wg run waits (at most two minutes) before doing anything.
  void SetHang(bool on) const;
  // Waits until a wg run is held by SetHang; false after the time-out.
  bool WaitUntilHanging(std::chrono::milliseconds timeout) const;

  // Every run so far, in the order in which they took the lock.
  std::vector<std::string> Runs() const;
  // Every run with its times, in the order in which they ended.
  std::vector<ToolRun> TimedRuns() const;
  // "start <argument vector>" as a run begins and "end <tool>" as it ends,
  // one a line, in the order they happened.
  std::string Journal() const;
  // Public key -> allowed address, as the runs so far left wg0.
  std::map<std::string, std::string> Peers() const;
  // The model as the last "wg-quick save" wrote it.
  std::map<std::string, std::string> Saved() const;
  // Runs that began while another run was still going.
  int Overlaps() const;
  // Argument vectors that are not the ones the service may use.
  std::vector<std::string> Malformed() const;

 private:
  std::filesystem::path bin_;
  std::filesystem::path state_;
};

// Holds every wg run (FakeWg::SetHang) while it lives.
class ScopedHang {
 public:
  explicit ScopedHang(const FakeWg& tools) : tools_(tools) { tools_.SetHang(true); }
  ~ScopedHang() { tools_.SetHang(false); }
  ScopedHang(const ScopedHang&) = delete;
  ScopedHang& operator=(const ScopedHang&) = delete;

 private:
  const FakeWg& tools_;
};

}  // namespace testutil
