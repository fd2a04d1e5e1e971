// Advisory whole-file locks (flock) on a lock file of their own. A lock
// belongs to the open file, so two LockFile objects of one path exclude each
// other even inside one process. Not for use by several threads at once.
#pragma once

#include <string>

#include "errors/error.h"

namespace filelock {

enum class Mode { kShared, kExclusive };

// An open lock file; closing it (destruction) drops the lock taken through it.
// A default-constructed LockFile holds no file and no lock.
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile();

  // Opens path for reading and writing, close-on-exec and not through a
  // symbolic link, creating it with mode 0600 (narrowed by the umask) when
  // it is missing. An existing file keeps its mode.
  static errors::Result<LockFile> Open(const std::string& path);

  // Takes the lock in mode without waiting. False when a lock of another
  // open file conflicts with it.
  errors::Result<bool> TryLock(Mode mode);
  // Takes the lock in mode, waiting as long as another one conflicts.
  errors::Status Lock(Mode mode);

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  LockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace filelock
