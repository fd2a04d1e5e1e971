#include "sql/errors.h"

#include <sqlite3.h>

#include <string>

namespace sql {

errors::Error NoRows() { return errors::Error(std::string(kNoRowsMessage)); }

bool IsNoRows(const errors::Error& err) {
  for (const errors::Error* e = &err; e != nullptr; e = e->inner()) {
    if (e->inner() == nullptr && e->message() == kNoRowsMessage) return true;
  }
  return false;
}

errors::Error EngineError(sqlite3* db) {
  if (db == nullptr) return errors::Error("out of memory");
  return errors::Error(sqlite3_errmsg(db));
}

errors::Error ParamError(int index, const errors::Error& inner) {
  return errors::Errorf("converting parameter %d: %w", index, inner);
}

}  // namespace sql
