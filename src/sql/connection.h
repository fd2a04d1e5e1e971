// One SQLite connection with its cache of prepared statements. A connection
// is used by one thread at a time (the pool hands it to one borrower); it is
// opened without the engine's per-connection mutex for that reason.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "sql/statement.h"

struct sqlite3;

namespace sql {

struct ConnectionOptions {
  // How long a statement waits for a lock held by another connection before
  // it fails with "database is locked": long enough that concurrent requests
  // queue for the file lock instead of failing. Not stored in the database
  // file. The store takes this default; only tests set another.
  std::chrono::milliseconds busy_timeout{30000};
};

class Connection;

// A statement borrowed from a connection's cache. On destruction it is reset
// and its parameters cleared, which also ends any read it had open.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  Statement& operator*() { return *stmt_; }
  Statement* operator->() { return stmt_; }

 private:
  friend class Connection;
  CachedStatement(Statement* cached, bool* inUse) : stmt_(cached), inUse_(inUse) {}
  explicit CachedStatement(Statement owned);

  Statement owned_;  // used when the cached one is already borrowed
  Statement* stmt_ = nullptr;
  bool* inUse_ = nullptr;
};

class Connection {
 public:
  // Opens path for reading and writing, creating the file when it is missing.
  static errors::Result<std::unique_ptr<Connection>> Open(const std::string& path,
                                                          const ConnectionOptions& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares the first statement of sql.
  errors::Result<Statement> Prepare(std::string_view sql);
  // The statement for sql, prepared on first use and kept with the
  // connection. Meant for the program's fixed statement texts.
  errors::Result<CachedStatement> Cached(std::string_view sql);
  // Runs one statement without parameters, discarding its rows.
  errors::Status Exec(std::string_view sql);

  // True while a transaction begun on this connection is open.
  bool InTransaction() const;
  // The full path of the main database file as the engine resolved it
  // (symbolic links followed); empty for an in-memory or temporary database.
  std::string FileName() const;
  std::size_t CachedCount() const { return cache_.size(); }
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db, std::chrono::milliseconds busyTimeout) : db_(db), busyTimeout_(busyTimeout) {}
  static int OnBusy(void* self, int attempts);

  struct Entry {
    std::string sql;
    Statement stmt;
    bool inUse = false;
  };

  sqlite3* db_;
  const std::chrono::milliseconds busyTimeout_;
  std::chrono::steady_clock::time_point busySince_;  // of the current wait
  // Entries are not moved while the cache grows: borrowers hold pointers.
  std::vector<std::unique_ptr<Entry>> cache_;
};

}  // namespace sql
