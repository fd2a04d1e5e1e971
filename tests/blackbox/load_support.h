// Support for the load and fault tests of the service: fake wg and wg-quick
// tools that record every run and keep a model of wg0's peers, a keep-alive
// HTTP client with bounded waits, and checks on the service's log output.
// A FakeTools object may be read from any thread (its state lives in files
// under a lock); a Conn is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace blackbox::load {

// One tool run with the wall-clock times at which it began and ended.
struct TimedRun {
  std::chrono::system_clock::time_point start, end;
  std::string line;  // "wg set ..." or "wg-quick save wg0"
};

// wg and wg-quick stand-ins in <dir>/bin. Each run takes a lock file, appends
// its argument vector to the run log, and updates the peer model: "wg set wg0
// peer K allowed-ips A" puts K with A, with a trailing "remove" drops K;
// "wg-quick save wg0" copies the model to the saved file. A run that
// overlaps another one (in time, lock or not) is recorded as an overlap.
class FakeTools {
 public:
  explicit FakeTools(const std::filesystem::path& dir);

  // The PATH for the service: the fakes first, then the inherited one.
  std::string PathEnv() const;

  // "wg set wg0 peer K allowed-ips A [remove]" and "wg-quick save wg0", in run order.
  std::vector<std::string> Runs() const;
  // Every run with its times, in run order.
  std::vector<TimedRun> TimedRuns() const;
  // Public key -> allowed address, as the last runs left wg0.
  std::map<std::string, std::string> Peers() const;
  // The model as the last "wg-quick save" wrote it.
  std::map<std::string, std::string> Saved() const;
  // Runs that began while another run was still going.
  int Overlaps() const;
  // Argument vectors that are not the ones the service may use.
  std::vector<std::string> Malformed() const;

  // While set, every wg run waits (at most two minutes) before doing anything.
  void SetHang(bool on) const;
  // Waits until a wg run is held by SetHang; false after the time-out.
  bool WaitUntilHanging(std::chrono::milliseconds timeout) const;

 private:
  std::filesystem::path bin_;
  std::filesystem::path state_;
};

struct Reply {
  int status = 0;                              // 0: no answer (closed, time-out)
  std::map<std::string, std::string> headers;  // names lower-cased, first value
  std::string body;
};

// One TCP connection to 127.0.0.1:port that may carry many requests.
class Conn {
 public:
  explicit Conn(int port, std::chrono::seconds timeout = std::chrono::seconds(60));
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(std::string_view bytes);
  // Reads one answer, its body framed by Content-Length (none for HEAD).
  Reply Read(bool head = false);
  Reply RoundTrip(std::string_view request, bool head = false);
  // True when the server closed the connection and sent nothing more.
  bool ReadsEof();

 private:
  bool Fill();

  int fd_ = -1;
  std::string in_;
};

// "<method> <target> HTTP/1.1" with Host and, when credential is not empty,
// "Authorization: <credential>"; keep-alive unless close.
std::string RequestText(std::string_view method, std::string_view target,
                        std::string_view credential, bool close = false);

// The lines of the service's output, without their line feeds.
std::vector<std::string> Lines(std::string_view out);

// Every line is one whole record: "time=<local time> level=<LEVEL> msg=",
// and the output ends with a line feed.
::testing::AssertionResult AllLinesWhole(std::string_view out);

// The value of attribute key in one log line, unquoted; nullopt if absent.
std::optional<std::string> Attr(std::string_view line, std::string_view key);

// None of the secrets appears in the output, in plain or escaped form.
::testing::AssertionResult NoSecrets(std::string_view out, const std::vector<std::string>& secrets);

// The PrivateKey and Address values of a client configuration document.
struct Document {
  std::string private_key;
  std::string address;
};
std::optional<Document> ParseDocument(std::string_view body);

// The X25519 public key of a Base64 private key, as Base64; "" if malformed.
std::string PublicKeyOf(std::string_view private_key_b64);

// A row of the client table read with the sqlite3 tool.
struct Row {
  std::int64_t vpn_id = 0;
  std::string public_key;
  std::string address;
  std::int64_t is_enabled = -1;
  std::string private_key_hex;
};
std::map<std::int64_t, Row> ReadTable(const std::filesystem::path& db);

}  // namespace blackbox::load
