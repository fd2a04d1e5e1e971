// The built kestrum binary as a child process of a test: one-shot runs with
// their output and status, a serving instance read as it writes, its
// configuration directory, and a fixture for tests of a running service.
// Objects are used by one thread at a time, except where a method says.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testutil/fake_wg.h"
#include "testutil/testutil.h"

namespace testutil {

struct RunOptions {
  std::filesystem::path cwd;
  std::string program = KESTRUM_BIN;       // the binary run; KESTRUM_SEAMS_BIN for test seams
  std::vector<std::string> args;           // after the program path
  std::string argv0 = KESTRUM_BIN;         // argument zero as invoked
  std::map<std::string, std::string> env;  // added to / replacing the inherited environment
  uid_t uid = 0;                           // real and effective user id of the child
  uid_t euid = 0;
  std::chrono::milliseconds timeout{20000};
};

struct RunOutput {
  int status = -1;  // exit status, or 128+signal
  std::string out;  // standard output
  std::string err;  // standard error
};

RunOutput Run(const RunOptions& opts);

// A service started in the background; killed (SIGKILL) and reaped on destruction.
class Service {
 public:
  explicit Service(const RunOptions& opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Waits until stdout holds `needle` (or the process ends). True when found.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the TCP port accepts connections.
  bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Standard output so far.
  std::string Output();
  // Waits until the process ends on its own and returns its status; -1 when
  // it still runs after the timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the process with signal sig and returns its status.
  int Stop(int sig = SIGTERM);
  // Whether the kernel reports that the process dumped core when it ended.
  bool CoreDumped() const { return core_dumped_; }
  pid_t pid() const { return pid_; }

 private:
  void Drain();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  int status_ = -1;
  bool core_dumped_ = false;
};

// A TCP port on loopback that was free a moment ago.
int FreePort();

// The TCP port on which process pid listens, IPv6 or IPv4; 0 when none is
// found within the timeout.
int ListeningPort(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A configuration directory with test.conf (mode 0600, as the service wants
// it), a server key file and a database path.
struct ConfigFiles {
  std::string token = "test-token-9f8e7d6c5b4a";
  std::string aes_key = "0123456789abcdef0123456789abcdef";
  std::string pool = "fd00::/64";
  std::string endpoint = "[fd00::1]:51820";
  std::string server_key = "c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLTAwMDA=";
  std::string log_level = "debug";
  int port = 0;
  std::string extra;  // appended verbatim
};
void WriteConfig(const std::filesystem::path& dir, const ConfigFiles& c);

// Prints the last n lines of a service's output, each cut to 400 bytes.
void PrintLastLines(const std::string& out, std::size_t n);

// A test of the built binary: a scratch directory with the fake tools.
class BinaryTest : public ::testing::Test {
 protected:
  // The binary run in dir_ with the fakes first on PATH.
  RunOptions Options(std::vector<std::string> args = {}) const;

  TempDir dir_;
  FakeWg tools_{dir_ / "fakes"};
};

// A test of one running service, with test.conf from cfg_. The service must
// still run when the test ends: it is stopped with SIGTERM and must end by
// that signal (a crash or a sanitizer report ends it earlier). When the test
// failed, the last lines of its output are printed.
class ServiceTest : public BinaryTest {
 protected:
  void TearDown() override;

  // Writes test.conf on a free port, starts the service with o and waits
  // until it takes connections.
  void Launch(const RunOptions& o);
  std::string Bearer() const { return "Bearer " + cfg_.token; }

  std::size_t dump_lines_ = 40;
  ConfigFiles cfg_;
  std::unique_ptr<Service> svc_;
};

}  // namespace testutil
