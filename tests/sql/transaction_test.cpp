/*
 * Checks sql::Transaction using two connections to one database file. A transaction that is not
 * committed rolls back when its object is destroyed, and Commit ends it and makes its rows visible
 * to the other connection. An immediate begin holds the write lock from the start, and a commit
 * that fails leaves the transaction open until destruction rolls it back. a_ creates the table; b_
 * is opened so that lock conflicts fail at once.
 */
#include "sql/transaction.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace {

using namespace std::chrono_literals;

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "tx.db").string();
    auto a = sql::Connection::Open(path_);
    ASSERT_TRUE(a.has_value());
    a_ = std::move(*a);
    // The second connection does not wait, so a held lock shows at once.
    auto b = sql::Connection::Open(path_, sql::ConnectionOptions{.busy_timeout = 0ms});
    ASSERT_TRUE(b.has_value());
    b_ = std::move(*b);
    ASSERT_TRUE(a_->Exec("CREATE TABLE t (v INTEGER)").has_value());
  }

  // Count is called on the connection that did not write, so it sees only committed rows. The
  // statement lives only until return.
  std::int64_t Count(sql::Connection& c) {
    auto s = c.Prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE(s->Step().value());
    return s->ReadInt64(0).value();
  }

  testutil::TempDir dir_;
  std::string path_;
  std::unique_ptr<sql::Connection> a_, b_;
};

TEST_F(TransactionTest, RolledBackOnDestructionUnlessCommitted) {
  {
    auto tx = sql::Transaction::Begin(*a_, sql::Transaction::Mode::kImmediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(a_->Exec("INSERT INTO t VALUES (1)").has_value());
  }
  EXPECT_FALSE(a_->InTransaction());
  EXPECT_EQ(Count(*b_), 0);

  auto tx = sql::Transaction::Begin(*a_, sql::Transaction::Mode::kDeferred);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(a_->Exec("INSERT INTO t VALUES (1)").has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_FALSE(a_->InTransaction());
  EXPECT_EQ(Count(*b_), 1);
  // A second Commit on a transaction that has already been committed fails.
  EXPECT_FALSE(tx->Commit().has_value());
}

TEST_F(TransactionTest, ImmediateHoldsTheWriteLockFromTheStart) {
  auto tx = sql::Transaction::Begin(*a_, sql::Transaction::Mode::kImmediate);
  ASSERT_TRUE(tx.has_value());
  // a_'s immediate transaction holds the write lock, so b_'s plain write and b_'s own immediate
  // begin both fail at once.
  auto w = b_->Exec("INSERT INTO t VALUES (9)");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "database is locked");
  auto other = sql::Transaction::Begin(*b_, sql::Transaction::Mode::kImmediate);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "database is locked");
  // Rollback releases the lock, after which b_ can write again.
  tx->Rollback();
  EXPECT_TRUE(b_->Exec("INSERT INTO t VALUES (9)").has_value());
}

TEST_F(TransactionTest, FailedCommitLeavesItOpenAndDestructionRollsBack) {
  {
    auto tx = sql::Transaction::Begin(*b_, sql::Transaction::Mode::kImmediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(b_->Exec("INSERT INTO t VALUES (5)").has_value());
    // A read open on the other connection keeps the commit from its exclusive lock.
    auto reader = a_->Prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(reader.has_value());
    // One Step leaves the read in progress. reader is declared after tx, so it is destroyed first
    // at the end of the scope, before tx's destructor rolls back.
    ASSERT_TRUE(reader->Step().value());
    auto commit = tx->Commit();
    ASSERT_FALSE(commit.has_value());
    EXPECT_EQ(commit.error().message(), "database is locked");
    EXPECT_TRUE(b_->InTransaction());
  }
  EXPECT_FALSE(b_->InTransaction());
  // The insert of 5 never committed, so a_ counts no rows.
  EXPECT_EQ(Count(*a_), 0);
}

}  // namespace
