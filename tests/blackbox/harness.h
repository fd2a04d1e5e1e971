// Runs the built kestrum binary as a child process for black-box tests:
// one-shot runs with their output and status, and a serving instance with a
// small HTTP client over loopback.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace blackbox {

struct RunOptions {
  std::filesystem::path cwd;
  std::string program = KESTRUM_BIN;         // the binary run; KESTRUM_SEAMS_BIN for test seams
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

// Sends raw bytes to 127.0.0.1:port and returns every byte the server sends
// until it closes the connection (or 10 s pass without data).
std::string Exchange(int port, const std::string& raw);

// Parses one raw response (status line, headers, body) without framing it.
HttpResponse ParseResponse(const std::string& raw);

// The TCP port on which process pid listens, IPv6 or IPv4; 0 when none is
// found within the timeout.
int ListeningPort(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the sqlite3 shell on the database file with one SQL text and returns
// what it printed (rows as "a|b|c" lines); *ok tells whether it exited 0.
std::string Sqlite(const std::filesystem::path& db, const std::string& sql, bool* ok = nullptr);

// The lines of a text, each without its line feed; a last line without one is kept.
std::vector<std::string> Lines(const std::string& text);

// Stand-ins for the WireGuard tools `wg` and `wg-quick`, written into dir. Each
// run appends its argument vector, joined by spaces after the program name, as
// one line to a call log, prints a line when it fails, and exits with the
// status that SetStatus chose for it (0 until then). Put PathEnv() in
// RunOptions::env["PATH"] so the service finds them first.
class FakeTools {
 public:
  explicit FakeTools(std::filesystem::path dir);
  std::string PathEnv() const;
  void SetStatus(const std::string& tool, int status) const;
  // Every run so far, in order: "wg set wg0 peer KEY allowed-ips ADDR".
  std::vector<std::string> Calls() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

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

}  // namespace blackbox
