/*
 * Tests sql::Connection on file databases in a temporary directory: Open and its error text, the
 * statement cache behind Cached, and the settings Open leaves behind. Cached hands back the same
 * prepared statement on later calls once the earlier use has ended, with it reset and its
 * parameters cleared. A second use of the same text while the first is still held gets a separate
 * statement, yet the cache still reports one entry.
 */
#include "sql/connection.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace {

using namespace std::chrono_literals;

TEST(ConnectionTest, OpenCreatesTheFileAndFailsInAMissingDirectory) {
  testutil::TempDir dir;
  auto conn = sql::Connection::Open((dir / "new.db").string());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir / "new.db"));

  auto missing = sql::Connection::Open((dir / "no-such-dir" / "x.db").string());
  ASSERT_FALSE(missing.has_value());
  // The message is SQLite's own text for an open failure.
  EXPECT_EQ(missing.error().message(), "unable to open database file");
}

TEST(ConnectionTest, CachedStatementIsPreparedOnceAndResetOnRelease) {
  testutil::TempDir dir;
  auto path = (dir / "c.db").string();
  auto conn = sql::Connection::Open(path);
  ASSERT_TRUE(conn.has_value());
  auto& c = **conn;
  ASSERT_TRUE(c.Exec("CREATE TABLE t (v INTEGER)").has_value());
  ASSERT_TRUE(c.Exec("INSERT INTO t VALUES (1), (2)").has_value());

  sqlite3_stmt* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto s = c.Cached("SELECT v FROM t WHERE v >= ?");
    ASSERT_TRUE(s.has_value());
    if (first == nullptr) first = (*s)->handle();
    EXPECT_EQ((*s)->handle(), first);
    // Parameters of the previous use were cleared: an unbound ? is NULL, which matches nothing.
    EXPECT_FALSE((*s)->Step().value());
    // The statement has just stepped to its end, so it is reset before a new parameter is bound.
    s->operator->()->Reset();
    ASSERT_TRUE((*s)->BindInt64(1, 1).has_value());
    // Leaves a row pending; the next Cached call and the writer below show that this open read
    // does not outlast the use.
    ASSERT_TRUE((*s)->Step().value());  // stop on the first row, read left open
  }
  EXPECT_EQ(c.CachedCount(), 1u);

  // The released statement no longer holds a read: a writer that does not wait gets through.
  auto writer = sql::Connection::Open(path, sql::ConnectionOptions{.busy_timeout = 0ms});
  ASSERT_TRUE(writer.has_value());
  auto w = (*writer)->Exec("INSERT INTO t VALUES (3)");
  EXPECT_TRUE(w.has_value()) << w.error().message();
}

TEST(ConnectionTest, NestedUseOfOneCachedTextGetsItsOwnStatement) {
  testutil::TempDir dir;
  auto conn = sql::Connection::Open((dir / "n.db").string());
  ASSERT_TRUE(conn.has_value());
  auto& c = **conn;
  auto outer = c.Cached("SELECT 1");
  ASSERT_TRUE(outer.has_value());
  {
    auto inner = c.Cached("SELECT 1");
    ASSERT_TRUE(inner.has_value());
    // The outer statement is still in use, so the inner call gets a different handle.
    EXPECT_NE((*inner)->handle(), (*outer)->handle());
    EXPECT_TRUE((*inner)->Step().value());
  }
  EXPECT_TRUE((*outer)->Step().value());
  EXPECT_EQ(c.CachedCount(), 1u);
}

TEST(ConnectionTest, OpenSetsNoPersistentOption) {
  testutil::TempDir dir;
  auto conn = sql::Connection::Open((dir / "p.db").string());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (v)").has_value());
  auto mode = (*conn)->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  ASSERT_TRUE(mode->Step().value());
  // "delete" is SQLite's default journal mode for a file database; a mode stored in the file would
  // show up here.
  EXPECT_EQ(mode->ColumnBytes(0), "delete");
}

}  // namespace
