/*
 * Wraps one SQLite handle with a time-limited busy handler and a cache of prepared statements
 * keyed by their text. Cached marks an entry in use and lends it as a CachedStatement, whose
 * destructor resets the statement and clears the flag. If that entry is already lent, the
 * CachedStatement gets its own fresh statement instead, which is finalized with it and never
 * cached.
 */
#include "sql/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "sql/errors.h"
#include "workers/blocking.h"

namespace sql {

CachedStatement::CachedStatement(Statement owned) : owned_(std::move(owned)), stmt_(&owned_) {}

// If other pointed at its own owned_, stmt_ must point at this object's copy, since the old
// address goes away with other.
CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owned_(std::move(other.owned_)),
      stmt_(other.stmt_ == &other.owned_ ? &owned_ : other.stmt_),
      inUse_(std::exchange(other.inUse_, nullptr)) {
  // Leaves the moved-from object with a null inUse_, so its destructor neither resets nor releases
  // the entry.
  other.stmt_ = nullptr;
}

CachedStatement::~CachedStatement() {
  if (inUse_ == nullptr) return;  // owned_ finalizes itself
  stmt_->Reset();
  *inUse_ = false;
}

errors::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path,
                                                             const ConnectionOptions& options) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    errors::Error err = EngineError(db);
    // A handle may be returned even on failure, so the error text is read from it before it is
    // closed.
    sqlite3_close_v2(db);
    return errors::Fail(std::move(err));
  }
  std::unique_ptr<Connection> conn(new Connection(db, options.busy_timeout));
  // The handler gets the Connection pointer, which stays valid because the handle closes in this
  // object's destructor.
  sqlite3_busy_handler(db, &Connection::OnBusy, conn.get());
  return conn;
}

int Connection::OnBusy(void* self, int attempts) {
  auto* conn = static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  // Attempt zero starts a new wait, so the timer restarts from there.
  if (attempts == 0) conn->busySince_ = now;
  if (now - conn->busySince_ >= conn->busyTimeout_) return 0;
  // Short pauses: when the lock is busy all the time, connections that look
  // often each get their turn, where long sleeps let one of them starve.
  const auto pause = std::chrono::microseconds(50 << std::min(attempts, 5));
  workers::Blocking waiting;
  std::this_thread::sleep_for(pause);
  return 1;
}

Connection::~Connection() {
  // The cached statements are finalized before the handle they belong to is closed.
  cache_.clear();
  sqlite3_close_v2(db_);
}

errors::Result<Statement> Connection::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return errors::Fail(EngineError(db_));
  }
  // Text with no statement, such as only whitespace, prepares successfully but yields no
  // statement.
  if (stmt == nullptr) return errors::Fail(errors::Error("empty statement"));
  return Statement(stmt, db_);
}

errors::Result<CachedStatement> Connection::Cached(std::string_view sql) {
  for (auto& entry : cache_) {
    if (entry->sql != sql) continue;
    // The entry is already lent, so a separate statement is prepared below.
    if (entry->inUse) break;
    entry->inUse = true;
    return CachedStatement(&entry->stmt, &entry->inUse);
  }
  auto stmt = Prepare(sql);
  if (!stmt) return errors::Fail(std::move(stmt.error()));
  for (auto& entry : cache_) {
    // The entry is still lent, so the new statement goes to the caller and is not added to the
    // cache.
    if (entry->sql == sql) return CachedStatement(std::move(*stmt));  // nested use
  }
  // Entries are held by unique_ptr, so the pointers lent out stay valid when the vector
  // reallocates.
  auto& entry = cache_.emplace_back(std::make_unique<Entry>());
  entry->sql = std::string(sql);
  entry->stmt = std::move(*stmt);
  entry->inUse = true;
  return CachedStatement(&entry->stmt, &entry->inUse);
}

errors::Status Connection::Exec(std::string_view sql) {
  auto stmt = Prepare(sql);
  if (!stmt) return errors::Fail(std::move(stmt.error()));
  return stmt->Run();
}

bool Connection::InTransaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

std::string Connection::FileName() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name != nullptr ? std::string(name) : std::string();
}

}  // namespace sql
