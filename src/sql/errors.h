// Errors of the SQLite layer: the engine's own messages, the no-rows error of
// single-row reads, and the column and parameter conversion errors.
// Plain values; safe from any thread.
#pragma once

#include "errors/error.h"

struct sqlite3;

namespace sql {

// The error for a single-row read that matched nothing: "no rows in result
// set", with the code of a statement that ran to completion (SQLITE_DONE).
errors::Error NoRows();

// True when err, or an error it wraps, is the no-rows error. The code is
// checked, not the text.
bool IsNoRows(const errors::Error& err);

// The engine's message for the last failed call on db (sqlite3_errmsg), with
// its extended result code.
errors::Error EngineError(sqlite3* db);

// A value that could not be converted into a statement parameter (1-based).
errors::Error ParamError(int index, const errors::Error& inner);

}  // namespace sql
