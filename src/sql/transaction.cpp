/*
 * Begin runs BEGIN or BEGIN IMMEDIATE and returns an object holding the connection. conn_ is
 * cleared once Commit succeeds or Rollback runs, so the destructor's Rollback then does nothing.
 */
#include "sql/transaction.h"

#include <utility>

namespace sql {

errors::Result<Transaction> Transaction::Begin(Connection& conn, Mode mode) {
  auto st = conn.Exec(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!st) return errors::Fail(std::move(st.error()));
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  Rollback();
}

errors::Status Transaction::Commit() {
  if (conn_ == nullptr) return errors::Fail(errors::Error("transaction already ended"));
  auto st = conn_->Exec("COMMIT");
  if (!st) return st;
  conn_ = nullptr;
  return errors::Ok();
}

void Transaction::Rollback() {
  if (conn_ == nullptr) return;
  if (conn_->InTransaction()) (void)conn_->Exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace sql
