#include "blackbox/load_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "process/run.h"
#include "testutil/testutil.h"

namespace blackbox::load {

namespace fs = std::filesystem;

namespace {

// Marks the run busy, so that a run beginning meanwhile records an overlap.
constexpr const char* kBusyBegin = R"(if mkdir "$S/busy" 2>/dev/null; then mine=1; else mine=0; echo x >>"$S/overlaps"; fi
)";
constexpr const char* kBusyEnd = R"([ "$mine" = 1 ] && rmdir "$S/busy"
)";

std::string WgScript(const fs::path& state) {
  std::string s = "#!/bin/bash\nS='" + state.string() + "'\n";
  s += kBusyBegin;
  s += R"(if [ -e "$S/hang" ]; then
  : >"$S/hanging"
  for _ in $(seq 2400); do [ -e "$S/hang" ] || break; sleep 0.05; done
fi
exec 9>>"$S/lock"
flock 9
t0=$EPOCHREALTIME
echo "wg $*" >>"$S/runs"
status=0
if [ "$#" -lt 6 ] || [ "$#" -gt 7 ] || [ "$1" != set ] || [ "$2" != wg0 ] || [ "$3" != peer ] ||
   [ "$5" != allowed-ips ] || { [ "$#" = 7 ] && [ "$7" != remove ]; }; then
  echo "wg $*" >>"$S/malformed"
  status=1
else
  awk -v k="$4" '$1 != k' "$S/peers" >"$S/peers.tmp"
  [ "$#" = 6 ] && echo "$4 $6" >>"$S/peers.tmp"
  mv "$S/peers.tmp" "$S/peers"
fi
echo "$t0 $EPOCHREALTIME wg $*" >>"$S/timed"
)";
  s += kBusyEnd;
  s += "exit $status\n";
  return s;
}

std::string WgQuickScript(const fs::path& state) {
  std::string s = "#!/bin/bash\nS='" + state.string() + "'\n";
  s += kBusyBegin;
  s += R"(exec 9>>"$S/lock"
flock 9
t0=$EPOCHREALTIME
echo "wg-quick $*" >>"$S/runs"
status=0
if [ "$#" != 2 ] || [ "$1" != save ] || [ "$2" != wg0 ]; then
  echo "wg-quick $*" >>"$S/malformed"
  status=1
else
  cp "$S/peers" "$S/saved"
fi
echo "$t0 $EPOCHREALTIME wg-quick $*" >>"$S/timed"
)";
  s += kBusyEnd;
  s += "exit $status\n";
  return s;
}

std::vector<std::string> ReadLines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::map<std::string, std::string> ReadModel(const fs::path& p) {
  std::map<std::string, std::string> out;
  for (const std::string& line : ReadLines(p)) {
    const std::size_t sp = line.find(' ');
    out[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return out;
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "2026-04-02T14:03:07.500Z" or "...500+02:00"; returns its length, or 0.
std::size_t TimeStampLength(std::string_view s) {
  if (!Digits(s, 0, 4) || s.substr(4, 1) != "-" || !Digits(s, 5, 2) || s.substr(7, 1) != "-" ||
      !Digits(s, 8, 2) || s.substr(10, 1) != "T" || !Digits(s, 11, 2) || s.substr(13, 1) != ":" ||
      !Digits(s, 14, 2) || s.substr(16, 1) != ":" || !Digits(s, 17, 2) || s.substr(19, 1) != "." ||
      !Digits(s, 20, 3)) {
    return 0;
  }
  if (s.substr(23, 1) == "Z") return 24;
  if ((s.substr(23, 1) == "+" || s.substr(23, 1) == "-") && Digits(s, 24, 2) && s.substr(26, 1) == ":" &&
      Digits(s, 27, 2)) {
    return 29;
  }
  return 0;
}

}  // namespace

FakeTools::FakeTools(const fs::path& dir) : bin_(dir / "bin"), state_(dir / "state") {
  fs::create_directories(bin_);
  fs::create_directories(state_);
  testutil::WriteFile(state_ / "peers", "");
  testutil::WriteFile(state_ / "runs", "");
  testutil::WriteFile(bin_ / "wg", WgScript(state_), true);
  testutil::WriteFile(bin_ / "wg-quick", WgQuickScript(state_), true);
}

std::string FakeTools::PathEnv() const {
  const char* inherited = std::getenv("PATH");
  return bin_.string() + ":" + (inherited != nullptr ? inherited : "/usr/sbin:/usr/bin:/sbin:/bin");
}

std::vector<std::string> FakeTools::Runs() const { return ReadLines(state_ / "runs"); }
std::map<std::string, std::string> FakeTools::Peers() const { return ReadModel(state_ / "peers"); }
std::map<std::string, std::string> FakeTools::Saved() const { return ReadModel(state_ / "saved"); }
std::vector<TimedRun> FakeTools::TimedRuns() const {
  std::vector<TimedRun> out;
  auto at = [](const std::string& t) {
    const std::size_t dot = t.find('.');
    std::int64_t us = std::stoll(t.substr(0, dot)) * 1'000'000;
    if (dot != std::string::npos) us += std::stoll((t.substr(dot + 1) + "000000").substr(0, 6));
    return std::chrono::system_clock::time_point(std::chrono::microseconds(us));
  };
  for (const std::string& line : ReadLines(state_ / "timed")) {
    std::istringstream in(line);
    std::string t0, t1;
    in >> t0 >> t1;
    TimedRun run{at(t0), at(t1), ""};
    std::getline(in >> std::ws, run.line);
    out.push_back(std::move(run));
  }
  return out;
}

int FakeTools::Overlaps() const { return static_cast<int>(ReadLines(state_ / "overlaps").size()); }
std::vector<std::string> FakeTools::Malformed() const { return ReadLines(state_ / "malformed"); }

void FakeTools::SetHang(bool on) const {
  if (on) {
    testutil::WriteFile(state_ / "hang", "");
  } else {
    fs::remove(state_ / "hang");
  }
}

bool FakeTools::WaitUntilHanging(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(state_ / "hanging")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Conn::Conn(int port, std::chrono::seconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Conn::Fill() {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

Reply Conn::Read(bool head) {
  Reply r;
  if (fd_ < 0) return r;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return r;
  }
  const std::string header = in_.substr(0, end);
  in_.erase(0, end + 4);
  std::istringstream lines(header);
  std::string line;
  std::getline(lines, line);
  if (line.size() < 12 || !line.starts_with("HTTP/1.")) return r;
  const int status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
  }
  std::size_t length = 0;
  if (!head && r.headers.contains("content-length")) length = std::stoul(r.headers["content-length"]);
  while (in_.size() < length) {
    if (!Fill()) return r;
  }
  r.body = in_.substr(0, length);
  in_.erase(0, length);
  r.status = status;
  return r;
}

Reply Conn::RoundTrip(std::string_view request, bool head) {
  if (!Send(request)) return {};
  return Read(head);
}

bool Conn::ReadsEof() {
  if (!in_.empty()) return false;
  char c;
  for (;;) {
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
}

std::string RequestText(std::string_view method, std::string_view target, std::string_view credential,
                        bool close) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  if (!credential.empty()) r.append("Authorization: ").append(credential).append("\r\n");
  if (close) r.append("Connection: close\r\n");
  r.append("\r\n");
  return r;
}

std::vector<std::string> Lines(std::string_view out) {
  std::vector<std::string> lines;
  while (!out.empty()) {
    const std::size_t lf = out.find('\n');
    lines.emplace_back(out.substr(0, lf));
    if (lf == std::string_view::npos) break;
    out.remove_prefix(lf + 1);
  }
  return lines;
}

::testing::AssertionResult AllLinesWhole(std::string_view out) {
  if (!out.empty() && out.back() != '\n') {
    return ::testing::AssertionFailure() << "output does not end with a line feed";
  }
  std::size_t n = 0;
  for (const std::string& line : Lines(out)) {
    ++n;
    std::string_view rest = line;
    if (!rest.starts_with("time=")) return ::testing::AssertionFailure() << "line " << n << ": " << line;
    rest.remove_prefix(5);
    const std::size_t stamp = TimeStampLength(rest);
    if (stamp == 0) return ::testing::AssertionFailure() << "bad time in line " << n << ": " << line;
    rest.remove_prefix(stamp);
    bool level = false;
    for (std::string_view l : {" level=DEBUG msg=", " level=INFO msg=", " level=WARN msg=", " level=ERROR msg="}) {
      level = level || rest.starts_with(l);
    }
    if (!level) return ::testing::AssertionFailure() << "bad level in line " << n << ": " << line;
    for (std::size_t at = line.find("time=", 5); at != std::string::npos; at = line.find("time=", at + 1)) {
      if (TimeStampLength(std::string_view(line).substr(at + 5)) != 0) {
        return ::testing::AssertionFailure() << "two records in line " << n << ": " << line;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

std::optional<std::string> Attr(std::string_view line, std::string_view key) {
  const std::string needle = " " + std::string(key) + "=";
  std::size_t pos = line.find(needle);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(pos + needle.size());
  std::string value;
  if (rest.empty() || rest.front() != '"') {
    return std::string(rest.substr(0, rest.find(' ')));
  }
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') return value;
    if (c == '\\' && i + 1 < rest.size()) {
      const char e = rest[++i];
      switch (e) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        default: value += e; break;  // \" \\ and, loosely, the rest
      }
      continue;
    }
    value += c;
  }
  return value;
}

::testing::AssertionResult NoSecrets(std::string_view out, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    if (out.find(s) != std::string_view::npos) {
      return ::testing::AssertionFailure() << "a secret reached the log: " << s;
    }
    // A long secret must not leak in part either.
    if (s.size() >= 32 && out.find(s.substr(0, 16)) != std::string_view::npos) {
      return ::testing::AssertionFailure() << "the beginning of a secret reached the log: " << s;
    }
  }
  return ::testing::AssertionSuccess();
}

std::optional<Document> ParseDocument(std::string_view body) {
  Document d;
  for (const std::string& line : Lines(body)) {
    if (line.starts_with("PrivateKey = ")) d.private_key = line.substr(13);
    if (line.starts_with("Address = ")) d.address = line.substr(10);
  }
  if (d.private_key.empty() || d.address.empty()) return std::nullopt;
  return d;
}

std::string PublicKeyOf(std::string_view private_key_b64) {
  if (private_key_b64.size() != 44) return "";
  unsigned char raw[33];
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(private_key_b64.data()), 44) != 33) return "";
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw, 32);
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  const bool ok = key != nullptr && EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  if (!ok) return "";
  char text[45];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), pub, 32);
  return std::string(text, 44);
}

std::map<std::int64_t, Row> ReadTable(const fs::path& db) {
  std::map<std::int64_t, Row> rows;
  std::string out;
  const std::vector<std::string> args = {
      "sqlite3", "-batch", "-noheader", "-separator", "|", db.string(),
      "SELECT vpn_id, public_key, address, is_enabled, hex(private_key) FROM client"};
  if (!process::Run("sqlite3", args, &out)) {
    ADD_FAILURE() << "sqlite3 failed: " << out;
    return rows;
  }
  for (const std::string& line : Lines(out)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::size_t start = 0;
    for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
      f.push_back(line.substr(start, bar - start));
    }
    f.push_back(line.substr(start));
    if (f.size() != 5) {
      ADD_FAILURE() << "unexpected row: " << line;
      continue;
    }
    Row r{std::stoll(f[0]), f[1], f[2], std::stoll(f[3]), f[4]};
    rows[r.vpn_id] = r;
  }
  return rows;
}

}  // namespace blackbox::load
