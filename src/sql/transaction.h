// A transaction on one connection, rolled back on destruction unless it was
// committed. Used by the thread that holds the connection.
#pragma once

#include "errors/error.h"
#include "sql/connection.h"

namespace sql {

class Transaction {
 public:
  // kImmediate takes the write lock at once, so that what the transaction
  // reads cannot change before it commits.
  enum class Mode { kDeferred, kImmediate };

  static errors::Result<Transaction> Begin(Connection& conn, Mode mode);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // The engine's error is returned unchanged; the transaction then stays open
  // and is rolled back on destruction.
  errors::Status Commit();
  // Ends the transaction without its changes; the outcome is ignored.
  void Rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}

  Connection* conn_;  // null once committed or rolled back
};

}  // namespace sql
