/*
 * Runs programs as child processes for tests. Spawn forks and execs a program with the given
 * arguments, environment, working directory and user ids. Run collects a one-shot child's standard
 * output and error until both pipes close or a deadline kills it. Service keeps a long-running
 * child and reads its standard output without blocking into out_. Service stores the exit status
 * in status_ once the child is reaped, and every reaping path checks it first, so the child is
 * reaped at most once. The remaining functions find free and listening ports, write the
 * configuration directory and launch the service for the test fixtures.
 */
#include "testutil/service.h"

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
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testutil/http_client.h"

extern char** environ;

namespace testutil {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends are close-on-exec, so a child keeps only the copies that dup2 places on descriptors 0,
// 1 and 2.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    r = fds[0];
    w = fds[1];
  }
};

// Builds argv and the environment before fork, so between fork and execve the child makes only
// system calls. Inherited variables whose names opts.env sets are dropped and the opts.env values
// appended, so opts.env overrides.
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
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Failures before execve end the child with distinct codes: 126 for chdir, 125 for setresuid
    // and 127 for execve itself.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    // With both ids zero the child keeps the parent's ids; otherwise the real uid becomes opts.uid
    // and the effective and saved uids become opts.euid.
    if (opts.uid != 0 || opts.euid != 0) {
      if (::setresuid(opts.uid, opts.euid, opts.euid) != 0) _exit(125);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Works as a shell does: a normal exit gives its code, and death by a signal gives 128 plus its
// number, so SIGTERM (15) gives 143. Anything else gives -1.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

RunOutput Run(const RunOptions& opts) {
  Pipe out, err;
  // The parent's write ends must be closed, or the pipes would never reach end of file while the
  // parent lives.
  pid_t pid = Spawn(opts, out.w, err.w);
  ::close(out.w);
  ::close(err.w);
  RunOutput result;
  pollfd fds[2] = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}};
  int open_fds = 2;
  const auto deadline = Clock::now() + opts.timeout;
  char buf[4096];
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // At the deadline the child is killed and reading stops; waitpid below then reaps it.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // End of file and a read error alike retire that pipe; the loop ends once both are retired.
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
  // Retries only when a signal interrupts the wait.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  result.status = DecodeStatus(st);
  return result;
}

Service::Service(const RunOptions& opts) {
  Pipe out;
  // Standard error is discarded; only standard output is kept.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = Spawn(opts, out.w, devnull);
  ::close(out.w);
  ::close(devnull);
  out_fd_ = out.r;
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  // A logger that blocks on a full pipe would stall every request; tests
  // that make many records read them only at the end.
  ::fcntl(out_fd_, F_SETPIPE_SZ, 1 << 20);
}

// Kills and reaps only a child that Wait, WaitForOutput or Stop has not already reaped.
Service::~Service() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Reads until the nonblocking pipe is empty (read fails) or the child has closed it (read returns
// 0), appending to out_.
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

// Searches all output gathered so far, not only new output, polling every 10 ms. Once the child
// has exited, it is reaped, the pipe is drained one last time and the answer is final.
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
    if (status_ >= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Service::WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// On time-out this returns -1 and leaves status_ unset, so Wait may be called again; a child
// already reaped returns its status at once.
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

// Waits without a time-out after sending sig; this is the only place core_dumped_ is set.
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

// Binding port 0 on the IPv6 any address lets the kernel pick a port, which is read back and
// released.
int FreePort() {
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

namespace {

// Socket inodes of the process's open descriptors.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  // Errors are ignored, so a process that has gone yields an empty set.
  const std::filesystem::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.rfind("socket:[", 0) == 0) {
      // A link reads like socket:[4711]; dropping the 8-character prefix and the closing bracket
      // leaves 4711.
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
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // 0A is the listening state in the kernel's hexadecimal state column.
    constexpr const char* kListen = "0A";
    if (state != kListen || !inodes.contains(inode)) continue;
    const std::size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The local address ends in the port in hexadecimal, so 0100007F:1F90 gives 8080.
    return static_cast<int>(std::strtol(local.substr(colon + 1).c_str(), nullptr, 16));
  }
  return 0;
}

}  // namespace

int ListeningPort(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The do-while scans at least once, even with a zero time-out, and tries the IPv6 table first.
  do {
    const auto inodes = SocketInodes(pid);
    for (const char* table : {"tcp6", "tcp"}) {
      if (int port = ListeningPortIn(pid, table, inodes); port != 0) return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  return 0;
}

void WriteConfig(const std::filesystem::path& dir, const ConfigFiles& c) {
  {
    std::ofstream key(dir / "server.pub", std::ios::binary);
    key << c.server_key;
  }
  std::ofstream conf(dir / "test.conf", std::ios::binary);
  // extra is appended as it is, so it must bring its own line feeds.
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
  // The configuration is left readable and writable by its owner only.
  std::filesystem::permissions(dir / "test.conf",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void PrintLastLines(const std::string& out, std::size_t n) {
  const std::vector<std::string> lines = Lines(out);
  std::cout << "last lines of the service's output:\n";
  // Prints at most the last n lines, each cut to 400 characters.
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    std::cout << lines[i].substr(0, 400) << "\n";
  }
}

// Nothing is checked when no service was launched. Death by SIGTERM is expected, and any other
// status fails the test. On any failure of the test, the last lines of the service's output are
// printed.
void ServiceTest::TearDown() {
  if (!svc_) return;
  EXPECT_EQ(svc_->Stop(), 128 + SIGTERM) << "the service ended on its own";
  if (HasFailure()) PrintLastLines(svc_->Output(), dump_lines_);
}

RunOptions BinaryTest::Options(std::vector<std::string> args) const {
  RunOptions o;
  o.cwd = dir_.path();
  o.args = std::move(args);
  o.env["PATH"] = tools_.PathEnv();
  return o;
}

// The port is chosen and written into the configuration before the service starts. ASSERT_TRUE
// returns from Launch when the port does not open within 60 s.
void ServiceTest::Launch(const RunOptions& o) {
  cfg_.port = FreePort();
  WriteConfig(dir_.path(), cfg_);
  svc_ = std::make_unique<Service>(o);
  ASSERT_TRUE(svc_->WaitForPort(cfg_.port, std::chrono::seconds(60)));
}

}  // namespace testutil
