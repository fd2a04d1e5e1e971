#include "cmd/db/interlock.h"

#include "cmd/db/sqlite.h"
#include "log/logger.h"

namespace db {

// The lock lives in a file of its own rather than on the database file: the
// engine's POSIX locks on that file are all dropped as soon as any descriptor
// of it is closed in the process, so a descriptor of ours there would wreck
// the engine's locking, and the engine's would not survive ours.

namespace {

// The engine's full path of the database file, "" for one in memory.
errors::Result<std::string> DatabaseFileName() {
  if (DB == nullptr) return errors::Fail(errors::Error("database is not open"));
  auto conn = DB->Acquire();
  if (!conn) return errors::Fail(std::move(conn.error()));
  return (*conn)->FileName();
}

struct Opened {
  filelock::LockFile file;  // not open when there is nothing to lock
  std::string dbPath;
};

errors::Result<Opened> OpenLock() {
  auto name = DatabaseFileName();
  if (!name) return errors::Fail(std::move(name.error()));
  Opened opened;
  opened.dbPath = std::move(*name);
  if (opened.dbPath.empty()) return opened;
  auto file = filelock::LockFile::Open(opened.dbPath + ".lock");
  if (!file) return errors::Fail(std::move(file.error()));
  opened.file = std::move(*file);
  return opened;
}

// The lock file, opened and tried once in mode. taken is true when the lock
// was taken, and when there is nothing to lock (the file is not open).
struct Tried {
  Opened opened;
  bool taken = false;
};

errors::Result<Tried> OpenAndTry(filelock::Mode mode) {
  auto opened = OpenLock();
  if (!opened) return errors::Fail(errors::Errorf("failed to lock database : %w", opened.error()));
  Tried tried{std::move(*opened), true};
  if (!tried.opened.file.is_open()) return tried;
  auto taken = tried.opened.file.TryLock(mode);
  if (!taken) return errors::Fail(errors::Errorf("failed to lock database : %w", taken.error()));
  tried.taken = *taken;
  return tried;
}

}  // namespace

errors::Result<std::string> LockPath() {
  auto name = DatabaseFileName();
  if (!name) return errors::Fail(std::move(name.error()));
  if (name->empty()) return std::string();
  return *name + ".lock";
}

errors::Result<filelock::LockFile> LockForServing() {
  logging::Debug("db/LockForServing");
  auto tried = OpenAndTry(filelock::Mode::kShared);
  if (!tried) return errors::Fail(std::move(tried.error()));
  filelock::LockFile& file = tried->opened.file;
  if (!tried->taken) {
    logging::Info("Waiting for a key rotation to finish", {{"lockPath", file.path()}});
    if (auto st = file.Lock(filelock::Mode::kShared); !st) {
      return errors::Fail(errors::Errorf("failed to lock database : %w", st.error()));
    }
  }
  return std::move(file);
}

errors::Result<filelock::LockFile> LockForRotation() {
  logging::Debug("db/LockForRotation");
  auto tried = OpenAndTry(filelock::Mode::kExclusive);
  if (!tried) return errors::Fail(std::move(tried.error()));
  if (!tried->taken) {
    return errors::Fail(errors::Errorf("database %s is in use by a running Kestrum service: stop the service first",
                                       tried->opened.dbPath));
  }
  return std::move(tried->opened.file);
}

}  // namespace db
