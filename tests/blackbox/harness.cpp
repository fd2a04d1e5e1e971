#include "blackbox/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process/run.h"

// The inherited environment, copied into each child's environment by Spawn.
extern char** environ;

namespace blackbox {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends are close-on-exec, so after exec only the descriptors that Spawn dup2s onto 1 and 2
// keep the pipe open in the child. Pipe has no destructor: the caller closes both ends.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    r = fds[0];
    w = fds[1];
  }
};

// The argv and envp arrays are built before fork, so the child only calls dup2, open, chdir,
// setresuid and execve. An entry of opts.env replaces the inherited variable of the same key: with
// PATH=/usr/bin inherited and env {PATH: /x}, the child sees only PATH=/x. The child's exit status
// tells what failed before the program ran: 126 for chdir, 125 for setresuid, 127 for execve.
pid_t Spawn(const RunOptions& opts, int out_fd, int err_fd) {
  std::vector<std::string> argv_s;
  argv_s.push_back(opts.argv0);
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!opts.env.contains(key)) env_s.push_back(kv);
  }
  for (const auto& [k, v] : opts.env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string cwd = opts.cwd.string();
  const std::string program = opts.program;

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Standard input comes from /dev/null, so the program never reads the test's own input.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    // The ids change only when either is nonzero; with both left at 0 the child keeps the test's
    // ids. The saved id is set to euid.
    if (opts.uid != 0 || opts.euid != 0) {
      if (::setresuid(opts.uid, opts.euid, opts.euid) != 0) _exit(125);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Shell convention: exit 3 gives 3, death by SIGKILL (9) gives 137; any other state gives -1.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Connects to 127.0.0.1:port (reads time out after 10 s) and sends raw.
// Returns the socket, or -1 when the connection failed.
int ConnectAndSend(int port, std::string_view raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Each recv on this socket fails after 10 s without data, which ends the read loops of Send and
  // Exchange.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // send may take only part of the bytes, so the rest is sent on the next pass. MSG_NOSIGNAL turns
  // a closed peer into an error instead of SIGPIPE; after an error the socket is still returned,
  // so whatever the server answered can be read.
  while (!raw.empty()) {
    ssize_t n = ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd;
}

}  // namespace

RunOutput Run(const RunOptions& opts) {
  Pipe out, err;
  // The parent closes its write ends at once, so a read returns 0 only when the child, and
  // anything that inherited its output, has closed them.
  pid_t pid = Spawn(opts, out.w, err.w);
  ::close(out.w);
  ::close(err.w);
  RunOutput result;
  pollfd fds[2] = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}};
  // Counts the pipes not yet at end of file; the loop ends when both are.
  int open_fds = 2;
  const auto deadline = Clock::now() + opts.timeout;
  char buf[4096];
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // At the deadline the child gets SIGKILL and the loop stops; the waitpid below still reaps it,
    // so status becomes 137.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // One read per ready pipe per pass; a return of 0 (end of file) or an error closes that pipe
      // and removes it from the poll set via fd -1, which poll ignores.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  // waitpid is repeated only when a signal interrupted it.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  result.status = DecodeStatus(st);
  return result;
}

Service::Service(const RunOptions& opts) {
  Pipe out;
  // Standard error is discarded; only standard output is kept, in out_.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = Spawn(opts, out.w, devnull);
  ::close(out.w);
  ::close(devnull);
  // Non-blocking, so Drain stops when the pipe is momentarily empty instead of waiting for the
  // child.
  out_fd_ = out.r;
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  // A logger that blocks on a full pipe would stall every request; tests
  // that make many records read them only at the end.
  ::fcntl(out_fd_, F_SETPIPE_SZ, 1 << 20);
}

Service::~Service() {
  // A child already reaped by Wait, WaitForOutput or Stop is not signalled again.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Reads until read returns 0 (the child closed its output) or -1 (nothing buffered now), appending
// everything to out_.
void Service::Drain() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Service::Output() {
  Drain();
  return out_;
}

// Checks every 10 ms. After reaping the child it drains once more, since the last output may have
// reached the pipe just before the exit.
bool Service::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    Drain();
    if (out_.find(needle) != std::string::npos) return true;
    int st = 0;
    if (status_ < 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = DecodeStatus(st);
      Drain();
      return out_.find(needle) != std::string::npos;
    }
    // A child reaped earlier ends the wait at once instead of after the full timeout.
    if (status_ >= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Each try uses a new socket; connect succeeds only once something listens on the loopback port.
bool Service::WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A timeout returns -1 and leaves the child running and status_ unset, so Wait or Stop can follow.
// A child reaped earlier returns its stored status at once.
int Service::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (status_ < 0) {
    Drain();
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = DecodeStatus(st);
      break;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Drain();
  return status_;
}

// The blocking waitpid returns only when the child ends, so a signal the child ignores keeps this
// call waiting. Only Stop records whether a core was dumped.
int Service::Stop(int sig) {
  if (status_ >= 0) return status_;
  ::kill(pid_, sig);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = DecodeStatus(st);
  core_dumped_ = WIFSIGNALED(st) && WCOREDUMP(st);
  Drain();
  return status_;
}

std::string HttpResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  // An absent header and an empty value both give an empty string.
  return it == headers.end() ? "" : it->second;
}

// A failed connection returns status 0 and an empty response.
HttpResponse Send(int port, const std::string& raw, bool head) {
  HttpResponse r;
  int fd = ConnectAndSend(port, raw);
  if (fd < 0) return r;
  std::string data;
  char buf[8192];
  std::size_t header_end = std::string::npos;
  std::size_t need = std::string::npos;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        r.head = data.substr(0, header_end);
        std::size_t pos = r.head.find("\r\n");
        std::string status_line = r.head.substr(0, pos);
        // In "HTTP/1.1 200 OK" the characters from index 9 on are "200". std::stoi throws when
        // they don't start with a number.
        if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
        // pos points at the line break that ends the previous line. Lines without a colon are
        // skipped, names are lower-cased, and leading spaces are dropped from the value but
        // trailing ones are kept.
        while (pos != std::string::npos) {
          std::size_t next = r.head.find("\r\n", pos + 2);
          std::string line = r.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
          std::size_t colon = line.find(':');
          if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace(name, value);
          }
          pos = next;
        }
        std::string cl = r.Header("content-length");
        // HEAD needs no body; without Content-Length, need stays npos and the body runs until the
        // server closes or 10 s pass without data.
        need = head ? 0 : (cl.empty() ? std::string::npos : std::stoul(cl));
      }
    }
    // For example, with header_end 38 and need 5, reading stops once 47 bytes are in, and the body
    // is bytes 42 to 46; extra bytes are ignored.
    if (header_end != std::string::npos && need != std::string::npos &&
        data.size() >= header_end + 4 + need) {
      r.body = data.substr(header_end + 4, need);
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (header_end != std::string::npos) r.body = data.substr(header_end + 4);
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

HttpResponse Request(int port, const std::string& method, const std::string& target,
                     const std::string& token) {
  // Connection: close makes the server end the connection, which ends a response that has no
  // Content-Length.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!token.empty()) raw += "Authorization: Bearer " + token + "\r\n";
  raw += "Connection: close\r\n\r\n";
  return Send(port, raw, method == "HEAD");
}

int FreePort() {
  // Binding port 0 makes the kernel pick an unused port, read back by getsockname; the socket is
  // closed before returning, so another process can take the port.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin6_port);
  ::close(fd);
  return port;
}

std::string Exchange(int port, const std::string& raw) {
  std::string data;
  int fd = ConnectAndSend(port, raw);
  if (fd < 0) return data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

HttpResponse ParseResponse(const std::string& raw) {
  HttpResponse r;
  // Without a blank line the whole text is the head and the body stays empty. std::atoi yields 0
  // for a status that isn't a number, where Send's std::stoi throws.
  const std::size_t header_end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, header_end);
  if (header_end != std::string::npos) r.body = raw.substr(header_end + 4);
  std::size_t pos = r.head.find("\r\n");
  const std::string status_line = r.head.substr(0, pos);
  if (status_line.size() >= 12) r.status = std::atoi(status_line.substr(9, 3).c_str());
  while (pos != std::string::npos) {
    const std::size_t next = r.head.find("\r\n", pos + 2);
    const std::string line =
        r.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
    }
    pos = next;
  }
  return r;
}

namespace {

// Socket inodes of the process's open descriptors.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  // Each entry links to a target such as "socket:[12345]"; substr keeps "12345". A missing process
  // makes the iterator end at once through ec, giving an empty set.
  const std::filesystem::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.rfind("socket:[", 0) == 0) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// The local port of a listening socket of /proc/<pid>/net/<table> whose inode
// is among inodes, or 0.
int ListeningPortIn(pid_t pid, const char* table, const std::set<std::string>& inodes) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The tenth whitespace-separated field of a /proc/net/tcp line is the socket inode.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    // 0A is the LISTEN state in the kernel's hex encoding.
    constexpr const char* kListen = "0A";
    // These tables list every socket of the network namespace, so only sockets that this process
    // holds count.
    if (state != kListen || !inodes.contains(inode)) continue;
    const std::size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is hex after the last colon: "00000000:1F90" gives 8080. rfind also fits tcp6
    // addresses.
    return static_cast<int>(std::strtol(local.substr(colon + 1).c_str(), nullptr, 16));
  }
  return 0;
}

}  // namespace

int ListeningPort(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The do-while makes at least one check even with a zero timeout; tcp6 is checked before tcp.
  do {
    const auto inodes = SocketInodes(pid);
    for (const char* table : {"tcp6", "tcp"}) {
      if (int port = ListeningPortIn(pid, table, inodes); port != 0) return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  return 0;
}

std::string Sqlite(const std::filesystem::path& db, const std::string& sql, bool* ok) {
  std::string out;
  // ok reports whether process::Run returned a value; out is returned in either case.
  const bool good = process::Run("sqlite3", {"sqlite3", db.string(), sql}, &out).has_value();
  if (ok != nullptr) *ok = good;
  return out;
}

// "a\n\nb\n" gives {"a", "", "b"}: a final line feed adds no empty line, and empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

FakeTools::FakeTools(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  // Each script logs its call as one line, reads its exit status from <tool>.status on every run
  // (0 when absent), and prints a failure line when that status is nonzero.
  for (const std::string tool : {"wg", "wg-quick"}) {
    const std::string base = (dir_ / tool).string();
    // One printf per run: concurrent runs append whole lines.
    const std::string script =
        "#!/bin/sh\n"
        "line='" + tool + "'\n"
        "for a in \"$@\"; do line=\"$line $a\"; done\n"
        "printf '%s\\n' \"$line\" >> '" + (dir_ / "calls.log").string() + "'\n"
        "st=0\n"
        "if [ -f '" + base + ".status' ]; then st=$(cat '" + base + ".status'); fi\n"
        "if [ \"$st\" != 0 ]; then echo '" + tool + ": simulated failure'; fi\n"
        "exit \"$st\"\n";
    std::ofstream out(dir_ / tool, std::ios::binary | std::ios::trunc);
    out << script;
    out.close();
    // Mode 0755, so the scripts can be run by the service under any user id.
    std::filesystem::permissions(dir_ / tool, std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
  }
}

std::string FakeTools::PathEnv() const {
  const char* inherited = std::getenv("PATH");
  // The fake tools come first in the search path; /usr/bin:/bin stands in when the test has no
  // PATH.
  return dir_.string() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
}

void FakeTools::SetStatus(const std::string& tool, int status) const {
  // The scripts read this file on every run, so a new status applies to the next call without
  // restarting the service.
  std::ofstream out(dir_ / (tool + ".status"), std::ios::binary | std::ios::trunc);
  out << status;
}

std::vector<std::string> FakeTools::Calls() const {
  // Before the first run the log is absent and the result is empty.
  std::ifstream in(dir_ / "calls.log", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return Lines(ss.str());
}

void WriteConfig(const std::filesystem::path& dir, const ConfigFiles& c) {
  {
    std::ofstream key(dir / "server.pub", std::ios::binary);
    key << c.server_key;
  }
  std::ofstream conf(dir / "test.conf", std::ios::binary);
  conf << "auth_token = " << c.token << "\n"
       << "server_public_key_path = " << (dir / "server.pub").string() << "\n"
       << "database_path = " << (dir / "kestrum.db").string() << "\n"
       << "network_ipv6 = " << c.pool << "\n"
       << "endpoint = " << c.endpoint << "\n"
       << "aes_256_secret_key = " << c.aes_key << "\n"
       << "log_level = " << c.log_level << "\n"
       << "port = " << c.port << "\n"
       << c.extra;
  conf.close();
  // Permissions are set after writing, so test.conf ends up at mode 0600 whatever the umask was.
  std::filesystem::permissions(dir / "test.conf", std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);
}

}  // namespace blackbox
