#include "process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "workers/blocking.h"

extern char** environ;

namespace process {

namespace {

using Clock = std::chrono::steady_clock;

// Without a process descriptor the exit is looked for this often.
constexpr int kExitPollMillis = 20;

// strerror and strsignal may use a shared buffer; these descriptions are
// static tables and safe from any thread.
std::string_view ErrnoText(int err) {
  const char* s = ::strerrordesc_np(err);
  return s != nullptr ? s : "unknown error";
}

errors::Error SignalError(int sig) {
  const char* s = ::sigdescr_np(sig);
  if (s == nullptr) return errors::Errorf("signal: %d", sig);
  std::string text(s);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return errors::Errorf("signal: %s", text);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves fd to a number of at least 3. With standard descriptors closed in
// this process, a pipe end could otherwise be 0, 1 or 2, which the child's
// own redirections overwrite.
int AboveStandard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// A posix_spawn object, initialised and destroyed by the given functions.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&value_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&value_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &value_; }

 private:
  T value_;
  bool ok_ = false;
};
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// A started child, leader of a process group of its own. Whatever way the
// run ends, the child is reaped; one not yet ended is killed with its group.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (!reaped_) Kill();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // A descriptor that polls readable once the child has ended; -1 when the
  // system has none, and the caller polls TryReap instead.
  int exit_fd() const { return pidfd_.get(); }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  int wait_error() const { return wait_err_; }

  bool TryReap() {
    if (reaped_) return true;
    pid_t r;
    do r = ::waitpid(pid_, &status_, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) wait_err_ = errno;  // ECHILD: reaped elsewhere, its status lost
    reaped_ = r == pid_ || r < 0;
    return reaped_;
  }

  void Kill() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it had not yet made its group
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  int status_ = 0;
  int wait_err_ = 0;
  bool reaped_ = false;
};

// Keeps the last `limit` bytes of what it is given.
class Tail {
 public:
  Tail(std::string* out, std::size_t limit) : out_(out), limit_(limit) {}
  void Append(const char* data, std::size_t n) {
    if (out_ == nullptr) return;
    out_->append(data, n);
    if (out_->size() > 2 * limit_) Trim();
  }
  void Trim() {
    if (out_ != nullptr && out_->size() > limit_) out_->erase(0, out_->size() - limit_);
  }

 private:
  std::string* out_;
  std::size_t limit_;
};

errors::Error StartError(const std::string& program, int err) {
  return errors::Errorf("starting %q: %s", program, ErrnoText(err));
}

// Reads what the pipe holds now. Returns false once it is at its end or
// failed (then *err holds the error, if any).
bool Drain(int fd, Tail& tail, int* err) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      tail.Append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    *err = errno;
    return false;
  }
}

}  // namespace

errors::Status Run(std::string_view program_name, const std::vector<std::string>& args, std::string* output,
                   const Options& options) {
  workers::Blocking blocking;
  const std::string program(program_name);
  if (output != nullptr) output->clear();

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  if (args.empty()) {
    argv.push_back(const_cast<char*>(program.c_str()));
  } else {
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  // Close-on-exec from birth, so that a child another thread starts at the
  // same moment inherits neither end.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Fail(StartError(program, errno));
  Fd read_end(AboveStandard(fds[0]));
  Fd write_end(AboveStandard(fds[1]));
  if (read_end.get() < 0 || write_end.get() < 0) return errors::Fail(StartError(program, errno));
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return errors::Fail(StartError(program, ENOMEM));
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);
  // Sockets and files that libraries open without close-on-exec (the
  // listener and the callers' connections among them) stay here: a child
  // that outlives the service must not keep its port.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // The child starts with no blocked signals and default dispositions,
  // whatever the calling thread has set up, and leads a process group of its
  // own, so that a deadline ends whatever it started too.
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) return errors::Fail(StartError(program, rc));

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return errors::Fail(StartError(program, rc));
  write_end.Close();  // so that the pipe ends when the child's copies close

  Child child(pid);
  Tail tail(output, options.max_output);
  const bool limited = options.deadline.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.deadline;
  bool pipe_open = true;
  int read_err = 0;
  while (pipe_open || !child.reaped()) {
    int timeout = -1;
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        child.Kill();
        break;
      }
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd pfds[2];
    nfds_t n = 0;
    if (pipe_open) pfds[n++] = {read_end.get(), POLLIN, 0};
    const bool exit_fd = !child.reaped() && child.exit_fd() >= 0;
    if (exit_fd) pfds[n++] = {child.exit_fd(), POLLIN, 0};
    if (!child.reaped() && !exit_fd) timeout = timeout < 0 ? kExitPollMillis : std::min(timeout, kExitPollMillis);
    if (::poll(pfds, n, timeout) < 0 && errno != EINTR) {
      read_err = errno;
      child.Kill();
      break;
    }
    if (pipe_open && pfds[0].revents != 0) pipe_open = Drain(read_end.get(), tail, &read_err);
    if (!child.reaped() && (!exit_fd || pfds[n - 1].revents != 0)) child.TryReap();
    if (child.reaped() && pipe_open) {
      // Whatever the child wrote is in the pipe now; a process it left
      // behind may keep the pipe open, and is not waited for.
      Drain(read_end.get(), tail, &read_err);
      pipe_open = false;
    }
  }
  read_end.Close();
  tail.Trim();

  if (child.wait_error() != 0) {
    return errors::Fail(errors::Errorf("waiting for %q: %s", program, ErrnoText(child.wait_error())));
  }
  const int status = child.status();
  if (WIFSIGNALED(status)) return errors::Fail(SignalError(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return errors::Fail(errors::Errorf("exit status %d", WEXITSTATUS(status)));
  }
  if (read_err != 0) {
    return errors::Fail(errors::Errorf("reading output of %q: %s", program, ErrnoText(read_err)));
  }
  return errors::Ok();
}

}  // namespace process
