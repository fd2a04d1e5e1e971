/*
 * Keeps idle connections to one file in a stack guarded by mu_. Acquire takes the one returned
 * most recently, or opens a new one. Each Lease's destructor passes its connection to Release,
 * which first ends any open transaction. Leases hold a shared_ptr to the pool, so a pool must come
 * from Create.
 */
#include "sql/pool.h"

#include <sqlite3.h>

#include <utility>

namespace sql {

errors::Result<std::shared_ptr<Pool>> Pool::Create(std::string path, PoolOptions options) {
  if (sqlite3_initialize() != SQLITE_OK) {
    return errors::Fail(errors::Error("the SQLite engine failed to initialise"));
  }
  if (sqlite3_threadsafe() == 0) {
    return errors::Fail(errors::Error("the SQLite engine was built without thread support"));
  }
  return std::shared_ptr<Pool>(new Pool(std::move(path), std::move(options)));
}

// A moved-from lease has a null conn_ and returns nothing.
Pool::Lease::~Lease() {
  if (conn_ != nullptr) pool_->Release(std::move(conn_));
}

errors::Result<Pool::Lease> Pool::Acquire() {
  {
    locks::MutexLock lock(&mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
  }
  // Opening runs outside the lock, so a slow open does not stall borrowers who find an idle
  // connection.
  auto conn = Connection::Open(path_, options_.connection);
  if (!conn) return errors::Fail(std::move(conn.error()));
  return Lease(shared_from_this(), std::move(*conn));
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  // A connection left inside a transaction would hold its locks while idle.
  if (conn->InTransaction()) {
    (void)conn->Exec("ROLLBACK");
    // When ROLLBACK could not end the transaction, the connection is closed by conn's destructor
    // instead of being kept.
    if (conn->InTransaction()) return;
  }
  {
    locks::MutexLock lock(&mu_);
    if (idle_.size() < options_.max_idle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn.reset();  // closed outside the lock
}

std::size_t Pool::IdleCount() const {
  locks::MutexLock lock(&mu_);
  return idle_.size();
}

}  // namespace sql
