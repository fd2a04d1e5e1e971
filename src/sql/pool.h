// A pool of connections to one database file, safe for concurrent use:
// Acquire hands a connection to one borrower, and the lease puts it back.
// Connections are opened lazily, as borrowers need them; their statement
// caches live as long as they do.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "locks/mutex.h"
#include "sql/connection.h"

namespace sql {

struct PoolOptions {
  ConnectionOptions connection;
  // Connections kept open while nobody uses them; extra ones are closed when
  // they come back. The number of open connections itself has no limit.
  std::size_t max_idle = 8;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks that the engine is usable from several threads; opens nothing.
  static errors::Result<std::shared_ptr<Pool>> Create(std::string path, PoolOptions options = {});

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A borrowed connection, returned to the pool on destruction. It keeps the
  // pool alive.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
  };

  // An idle connection, or a newly opened one; the open error otherwise.
  errors::Result<Lease> Acquire();

  const std::string& path() const { return path_; }
  std::size_t IdleCount() const;

 private:
  Pool(std::string path, PoolOptions options) : path_(std::move(path)), options_(std::move(options)) {}
  void Release(std::unique_ptr<Connection> conn);

  const std::string path_;
  const PoolOptions options_;
  mutable locks::Mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
};

}  // namespace sql
