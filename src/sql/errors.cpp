/*
 * Builds the SQLite layer's errors, each with an engine result code, so IsNoRows matches
 * SQLITE_DONE on the root error and ignores the message.
 */
#include "sql/errors.h"

#include <sqlite3.h>

#include <string>

namespace sql {

errors::Error NoRows() {
  return errors::Error("no rows in result set", SQLITE_DONE);
}

bool IsNoRows(const errors::Error& err) {
  return err.root().code() == SQLITE_DONE;
}

errors::Error EngineError(sqlite3* db) {
  // A null handle has no last error to ask for, so it is reported as SQLITE_NOMEM.
  if (db == nullptr) return errors::Error("out of memory", SQLITE_NOMEM);
  return errors::Error(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

errors::Error ParamError(int index, const errors::Error& inner) {
  return errors::Errorf("converting parameter %d: %w", index, inner);
}

}  // namespace sql
