// A prepared SQLite statement: positional parameters, stepping and typed
// column reads. Owned by one thread at a time, like the connection it was
// prepared on; the statement is finalized when the object is destroyed.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sql {

// The storage class of a column value in the current row.
enum class Kind { kNull, kInteger, kFloat, kText, kBlob };

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text and blob bytes are copied.
  errors::Status BindInt64(int index, std::int64_t value);
  errors::Status BindText(int index, std::string_view value);
  errors::Status BindBlob(int index, std::string_view value);
  errors::Status BindNull(int index);

  // Advances to the next row: true when a row is ready, false when the
  // statement has run to completion, or the engine's error.
  errors::Result<bool> Step();
  // Steps to completion, discarding any rows.
  errors::Status Run();
  // Makes the statement ready to run again and clears its parameters.
  void Reset();

  // Reads of the current row; columns are numbered from 0. Views stay valid
  // until the next Step, Reset or read of the same column.
  std::string_view ColumnName(int index) const;
  Kind ColumnKind(int index) const;
  // The bytes of a TEXT or BLOB value, the text form of a number, empty for NULL.
  std::string_view ColumnBytes(int index) const;
  // An INTEGER value, or a TEXT or BLOB value holding only a decimal integer.
  errors::Result<std::int64_t> ReadInt64(int index) const;
  // Any value but NULL, as its bytes.
  errors::Result<std::string_view> ReadText(int index) const;

  // "reading column <n> \"<name>\": <inner>", for a value that did not convert.
  errors::Error ColumnError(int index, const errors::Error& inner) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  errors::Status Check(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace sql
