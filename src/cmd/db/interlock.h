// Keeps a key rotation and the serving instances of one database apart: a
// lock file beside the database file, shared by every serving instance and
// taken alone by a rotation. For start-up, after InitDatabase; the lock is
// held for as long as the returned LockFile is kept.
#pragma once

#include <string>

#include "errors/error.h"
#include "filelock/file_lock.h"

namespace db {

// The lock file of DB: the engine's full path of the database file with
// ".lock" appended, or "" for a database without a file (in memory).
errors::Result<std::string> LockPath();

// Takes the shared lock of a serving instance. While a rotation holds the
// database it logs INFO "Waiting for a key rotation to finish" and waits.
// Holds nothing for a database without a file.
errors::Result<filelock::LockFile> LockForServing();

// Takes the database alone for a rotation, without waiting: fails with
// "database <path> is in use by a running Kestrum service: stop the service
// first" while a serving instance (or another rotation) holds it.
// Holds nothing for a database without a file.
errors::Result<filelock::LockFile> LockForRotation();

}  // namespace db
