/*
 * Tests sql::Pool. Create opens nothing; Acquire returns a Lease that reuses an idle connection or
 * opens a new one. Releasing a Lease returns its connection to the idle set, rolling back any open
 * transaction and keeping at most max_idle. A threaded test checks that writers sharing the pool
 * wait for the database lock instead of failing, and the last test checks how IsNoRows tells its
 * error apart.
 */
#include "sql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sql/errors.h"
#include "sql/transaction.h"
#include "testutil/testutil.h"

namespace {

TEST(PoolTest, OpensNothingUntilAConnectionIsNeeded) {
  testutil::TempDir dir;
  auto pool = sql::Pool::Create((dir / "lazy.db").string());
  ASSERT_TRUE(pool.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "lazy.db"));
  {
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease.has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "lazy.db"));
  }
  // Releasing the lease at scope end put its connection into the idle set.
  EXPECT_EQ((*pool)->IdleCount(), 1u);

  auto bad = sql::Pool::Create((dir / "missing" / "x.db").string());
  ASSERT_TRUE(bad.has_value());  // creating the pool touches no file
  auto lease = (*bad)->Acquire();
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().message(), "unable to open database file");
}

TEST(PoolTest, ReturnedConnectionIsReusedWithItsStatementCache) {
  testutil::TempDir dir;
  auto pool = sql::Pool::Create((dir / "r.db").string());
  ASSERT_TRUE(pool.has_value());
  sql::Connection* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease.has_value());
    // &**lease is the address of the leased Connection; it is the same on every round.
    if (first == nullptr) first = &**lease;
    EXPECT_EQ(&**lease, first);
    ASSERT_TRUE((*lease)->Cached("SELECT 1").has_value());
    // The count stays at 1 because the same connection comes back with its cache.
    EXPECT_EQ((*lease)->CachedCount(), 1u);
  }
}

// Four leases held at once force four connections; on release only two stay idle.
TEST(PoolTest, KeepsAtMostMaxIdleConnections) {
  testutil::TempDir dir;
  auto pool = sql::Pool::Create((dir / "m.db").string(), sql::PoolOptions{.connection = {}, .max_idle = 2});
  ASSERT_TRUE(pool.has_value());
  {
    std::vector<sql::Pool::Lease> leases;
    for (int i = 0; i < 4; ++i) leases.push_back(std::move((*pool)->Acquire().value()));
    EXPECT_EQ((*pool)->IdleCount(), 0u);
  }
  EXPECT_EQ((*pool)->IdleCount(), 2u);
}

// The table is created outside any transaction and survives. The insert inside BEGIN IMMEDIATE is
// rolled back when the lease is released, so the count is 0.
TEST(PoolTest, AConnectionReturnedInsideATransactionIsRolledBack) {
  testutil::TempDir dir;
  auto pool = sql::Pool::Create((dir / "t.db").string());
  ASSERT_TRUE(pool.has_value());
  {
    auto lease = (*pool)->Acquire().value();
    ASSERT_TRUE(lease->Exec("CREATE TABLE t (v)").has_value());
    ASSERT_TRUE(lease->Exec("BEGIN IMMEDIATE").has_value());
    ASSERT_TRUE(lease->Exec("INSERT INTO t VALUES (1)").has_value());
  }
  auto lease = (*pool)->Acquire().value();
  EXPECT_FALSE(lease->InTransaction());
  auto s = lease->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(s.has_value() && s->Step().value());
  EXPECT_EQ(s->ReadInt64(0).value(), 0);
}

// 8 threads × 25 inserts into a UNIQUE column with values t × 25 + i, which are all distinct from
// 0 to 199. Any failure must therefore be a locking error, not a constraint error, and the final
// count must be 200.
TEST(PoolTest, ConcurrentWritersWaitForTheLockInsteadOfFailing) {
  testutil::TempDir dir;
  auto pool = sql::Pool::Create((dir / "busy.db").string());
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE((*pool)->Acquire().value()->Exec("CREATE TABLE t (v INTEGER UNIQUE)").has_value());

  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<int> failures{0};
  std::vector<std::string> firstErrors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto lease = (*pool)->Acquire();
        // errors::Fail turns the lease error into a failed Status.
        errors::Status st = lease ? errors::Ok() : errors::Fail(lease.error());
        if (st && i % 5 == 0) {
          // A longer write transaction now and then, to hold the lock a while.
          auto tx = sql::Transaction::Begin(**lease, sql::Transaction::Mode::kImmediate);
          st = tx ? tx->Commit() : errors::Fail(tx.error());
        }
        if (st) {
          auto s = (*lease)->Cached("INSERT INTO t VALUES (?)");
          st = s ? (*s)->BindInt64(1, t * kPerThread + i) : errors::Fail(s.error());
          if (st) st = (*s)->Run();
        }
        if (st) {
          auto s = (*lease)->Cached("SELECT count(*) FROM t");
          if (!s) {
            st = errors::Fail(s.error());
          } else if (auto row = (*s)->Step(); !row) {
            st = errors::Fail(row.error());
          }
        }
        if (!st) {
          // fetch_add returns the old count, so only the first failure across all threads records
          // its message.
          if (failures.fetch_add(1) == 0) firstErrors[t] = st.error().message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string seen;
  for (auto& e : firstErrors) seen += e;
  EXPECT_EQ(failures.load(), 0) << seen;

  auto lease = (*pool)->Acquire().value();
  auto s = lease->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(s.has_value() && s->Step().value());
  EXPECT_EQ(s->ReadInt64(0).value(), kThreads * kPerThread);
}

// IsNoRows recognises the error itself rather than its message: wrapping with %w keeps it
// recognisable. A new Error with the same words is not recognised, nor is the error formatted with
// %s.
TEST(NoRowsTest, RecognisedAloneAndWrapped) {
  EXPECT_TRUE(sql::IsNoRows(sql::NoRows()));
  EXPECT_EQ(sql::NoRows().message(), "no rows in result set");
  EXPECT_TRUE(sql::IsNoRows(errors::Errorf("outer : %w", sql::NoRows())));
  EXPECT_FALSE(sql::IsNoRows(errors::Error("database is locked")));
  EXPECT_FALSE(sql::IsNoRows(errors::Error("no rows in result set", errors::Error("x"))));
  // The same words from anywhere else are not the no-rows error.
  EXPECT_FALSE(sql::IsNoRows(errors::Error("no rows in result set")));
  EXPECT_FALSE(sql::IsNoRows(errors::Errorf("%s", sql::NoRows())));
}

}  // namespace
