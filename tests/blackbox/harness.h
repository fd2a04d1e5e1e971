// Runs the built kestrum binary as a child process for black-box tests:
// one-shot runs with their output and status, and a serving instance with a
// small HTTP client over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace blackbox {

struct RunOptions {
  std::filesystem::path cwd;
  std::vector<std::string> args;             // after the program path
  std::string argv0 = KESTRUM_BIN;           // argument zero as invoked
  std::map<std::string, std::string> env;    // added to / replacing the inherited environment
  uid_t uid = 0;                             // real and effective user id of the child
  uid_t euid = 0;
  std::chrono::milliseconds timeout{20000};
};

struct RunOutput {
  int status = -1;     // exit status, or 128+signal
  std::string out;     // standard output
  std::string err;     // standard error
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
  // Ends the process with SIGTERM and returns its status.
  int Stop();
  pid_t pid() const { return pid_; }

 private:
  void Drain();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  int status_ = -1;
};

struct HttpResponse {
  int status = 0;
  std::string head;                                  // status line and headers, raw
  std::multimap<std::string, std::string> headers;   // names lower-cased
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

// Sends raw request bytes to 127.0.0.1:port and reads one response
// (Content-Length framed; HEAD responses have no body).
HttpResponse Send(int port, const std::string& raw, bool head = false);

// Builds and sends a simple request with an optional bearer token.
HttpResponse Request(int port, const std::string& method, const std::string& target,
                     const std::string& token = "");

// A TCP port on loopback that was free a moment ago.
int FreePort();

// A configuration directory with test.conf, a server key file and a database path.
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

}  // namespace blackbox
