#include "process/run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace process {

namespace {

// strerror and strsignal may use a shared buffer; these descriptions are
// static tables and safe from any thread.
std::string_view ErrnoText(int err) {
  const char* s = ::strerrordesc_np(err);
  return s != nullptr ? s : "unknown error";
}

errors::Error SignalError(int sig) {
  const char* s = ::sigdescr_np(sig);
  if (s != nullptr) return errors::Errorf("signal: %s", s);
  return errors::Errorf("signal: %d", sig);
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

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

errors::Error StartError(const std::string& program, int err) {
  return errors::Errorf("starting %q: %s", program, ErrnoText(err));
}

}  // namespace

errors::Status Run(std::string_view program_name, const std::vector<std::string>& args,
                   std::string* output) {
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

  // Every descriptor is close-on-exec from birth, so a child that another
  // thread starts at the same moment inherits none of them.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Fail(StartError(program, errno));
  Fd read_end(AboveStandard(fds[0]));
  Fd write_end(AboveStandard(fds[1]));
  if (read_end.get() < 0 || write_end.get() < 0) return errors::Fail(StartError(program, errno));

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return errors::Fail(StartError(program, ENOMEM));
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);

  // The child starts with no blocked signals and default dispositions,
  // whatever the calling thread has set up.
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return errors::Fail(StartError(program, rc));

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return errors::Fail(StartError(program, rc));
  write_end.Close();  // so that the read below ends when the child's copies close

  int read_err = 0;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      if (output != nullptr) output->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    read_err = errno;
    break;
  }
  read_end.Close();  // a child still writing now gets EPIPE instead of blocking forever

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Fail(errors::Errorf("waiting for %q: %s", program, ErrnoText(errno)));
  }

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
