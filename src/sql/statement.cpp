/*
 * Wraps one sqlite3_stmt together with the connection that prepared it. Binds and steps forward to
 * the engine. Column reads use the engine's typed getters or BytesOf. A failing engine call
 * becomes EngineError(db_), which carries that connection's last message and extended code. Moves
 * hand the handle over and leave the source null, so exactly one object finalizes it.
 */
#include "sql/statement.h"

#include <sqlite3.h>

#include <charconv>
#include <utility>

#include "sql/errors.h"

namespace sql {

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The handle held so far is finalized before the other's is taken; a null one, as in an empty
    // or moved-from statement, is passed to sqlite3_finalize as is.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

// Only SQLITE_OK counts as success; any other code is looked up on db_.
errors::Status Statement::Check(int rc) {
  if (rc == SQLITE_OK) return errors::Ok();
  return errors::Fail(EngineError(db_));
}

errors::Status Statement::BindInt64(int index, std::int64_t value) {
  return Check(sqlite3_bind_int64(stmt_, index, value));
}

errors::Status Statement::BindText(int index, std::string_view value) {
  // The length is passed explicitly, so the view need not be NUL-terminated and may contain zero
  // bytes.
  return Check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

errors::Status Statement::BindBlob(int index, std::string_view value) {
  // A null pointer would bind NULL instead of an empty blob.
  const char* data = value.data() != nullptr ? value.data() : "";
  return Check(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

errors::Status Statement::BindNull(int index) {
  return Check(sqlite3_bind_null(stmt_, index));
}

errors::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return errors::Fail(EngineError(db_));
}

errors::Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return errors::Fail(std::move(row.error()));
    if (!*row) return errors::Ok();
  }
}

// Neither result is looked at; after clearing, every parameter is NULL until bound again.
void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string_view Statement::ColumnName(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

Kind Statement::ColumnKind(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return Kind::kInteger;
    case SQLITE_FLOAT: return Kind::kFloat;
    case SQLITE_TEXT: return Kind::kText;
    case SQLITE_BLOB: return Kind::kBlob;
    // SQLITE_NULL and any code not listed above both map to kNull.
    default: return Kind::kNull;
  }
}

namespace {

// The bytes of column index whose storage class is type.
std::string_view BytesOf(sqlite3_stmt* stmt, int index, int type) {
  // Non-blob values are read through sqlite3_column_text, so a number comes back in text form: an
  // INTEGER 42 yields the bytes "42".
  const void* data = type == SQLITE_BLOB ? sqlite3_column_blob(stmt, index)
                                         : static_cast<const void*>(sqlite3_column_text(stmt, index));
  // The length is asked for after the pointer, as the engine requires.
  int size = sqlite3_column_bytes(stmt, index);
  // A NULL or zero-length value gives an empty view with no data pointer.
  if (data == nullptr || size <= 0) return {};
  return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::string_view Statement::ColumnBytes(int index) const {
  return BytesOf(stmt_, index, sqlite3_column_type(stmt_, index));
}

errors::Result<std::int64_t> Statement::ReadInt64(int index) const {
  switch (ColumnKind(index)) {
    case Kind::kInteger: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
    case Kind::kNull: return errors::Fail(errors::Error("cannot read NULL as an integer"));
    case Kind::kFloat: return errors::Fail(errors::Error("cannot read a real number as an integer"));
    case Kind::kText:
    case Kind::kBlob: {
      std::string_view s = ColumnBytes(index);
      std::int64_t v = 0;
      // from_chars takes an optional minus sign and digits only: "-7" gives -7, while " 42",
      // "+42", "42x" and values beyond the int64 range all fail.
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return errors::Fail(errors::Errorf("cannot read %q as an integer", s));
      }
      return v;
    }
  }
  return errors::Fail(errors::Error("unknown column kind"));
}

errors::Result<std::string_view> Statement::ReadText(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return errors::Fail(errors::Error("cannot read NULL as text"));
  return BytesOf(stmt_, index, type);
}

errors::Error Statement::ColumnError(int index, const errors::Error& inner) const {
  return errors::Errorf("reading column %d %q: %w", index, ColumnName(index), inner);
}

}  // namespace sql
