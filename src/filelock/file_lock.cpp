/*
 * Holds a descriptor opened on a lock path and takes flock locks through it. Open makes the
 * object, and TryLock and Lock act on its descriptor. Closing the descriptor, on destruction or
 * move-assignment, drops any lock taken through it.
 */
#include "filelock/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace filelock {

namespace {

// "<op> <path>: <reason>", the reason as the system reports it.
errors::Error PathError(std::string_view op, std::string_view path, int err) {
  const char* reason = ::strerrordesc_np(err);
  // Falls back to "unknown error" when the system has no description for err.
  return errors::Errorf("%s %s: %s", op, path, reason != nullptr ? reason : "unknown error");
}

int Operation(Mode mode) {
  // Every mode other than kShared takes an exclusive lock.
  return mode == Mode::kShared ? LOCK_SH : LOCK_EX;
}

}  // namespace

// The source is left at -1, so its destructor closes nothing.
LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor before taking the other's drops any lock it held.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<LockFile> LockFile::Open(const std::string& path) {
  int fd = -1;
  // A signal that interrupts open (EINTR) makes it try again.
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", path, errno));
  return LockFile(fd, path);
}

errors::Result<bool> LockFile::TryLock(Mode mode) {
  if (fd_ < 0) return errors::Fail(errors::Error("lock file is not open"));
  for (;;) {
    if (::flock(fd_, Operation(mode) | LOCK_NB) == 0) return true;
    // With LOCK_NB, EWOULDBLOCK means another open file holds a conflicting lock, which is
    // reported as false rather than as an error.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return errors::Fail(PathError("lock", path_, errno));
  }
}

errors::Status LockFile::Lock(Mode mode) {
  if (fd_ < 0) return errors::Fail(errors::Error("lock file is not open"));
  // A blocking flock that a signal interrupts is started again.
  while (::flock(fd_, Operation(mode)) != 0) {
    if (errno != EINTR) return errors::Fail(PathError("lock", path_, errno));
  }
  return errors::Ok();
}

}  // namespace filelock
