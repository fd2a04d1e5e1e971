/*
 * Runs store calls from several threads at once against one file-backed database and checks that
 * none of them fails and that the final row count is right. Each worker thread drives its own
 * clients through add, address lookup, disable, read, enable and some removals. Failures from any
 * thread go through Record into one mutex-guarded text, which each test expects to be empty once
 * every thread is joined. The second test holds the allocation lock around each lookup-then-insert
 * pair.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/db/sqlite.h"
#include "log/logger.h"
#include "store_fixture.h"

namespace {

using storetest::MakeClient;

class ConcurrencyTest : public storetest::StoreTest {
 protected:
  // Safe from any thread.
  void Record(const std::string& what, const errors::Error& err) {
    // Workers call this at the same time, so the append happens under mu_; each failure adds one
    // line of the form "what: message".
    std::lock_guard<std::mutex> lock(mu_);
    failures_ += what + ": " + err.message() + "\n";
  }
  std::string Failures() {
    std::lock_guard<std::mutex> lock(mu_);
    return failures_;
  }

 private:
  std::mutex mu_;
  std::string failures_;
};

// Requests of one process run side by side on the pool; none may fail just
// because another connection holds the file lock.
TEST_F(ConcurrencyTest, ParallelRequestsNeverFailOnTheLock) {
  // At info level the many debug entry lines of these calls are not captured.
  logging::SetLevel(logging::Level::kInfo);
  constexpr int kThreads = 6;
  constexpr int kClientsPerThread = 6;
  auto record = [this](const std::string& what, const errors::Error& err) { Record(what, err); };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kClientsPerThread; ++i) {
        // t * 1000 + i keeps numbers distinct across threads while i stays below 1000; for
        // example, thread 2, client 5 is 2005.
        const std::int64_t n = t * 1000 + i;
        const std::string addr = "fd00::" + std::to_string(t + 1) + ":" + std::to_string(i) + "/128";
        if (auto st = db::AddClient(MakeClient(n, addr)); !st) record("add", st.error());
        if (auto a = db::NextAvailableAddress(); !a) record("next", a.error());
        if (auto st = db::DisableClient(n); !st) record("disable", st.error());
        if (auto c = db::ClientByVpnID(n); !c) {
          record("read", c.error());
        } else if (c->IsEnabled != 0 || c->Address != addr) {
          record("read", errors::Error("wrong row for " + std::to_string(n)));
        }
        if (auto st = db::EnableClient(n); !st) record("enable", st.error());
        if (i % 3 == 0) {
          if (auto st = db::RemoveClient(n); !st) record("remove", st.error());
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(Failures(), "");
  // Clients with i of 0 and 3 are removed (i % 3 == 0), so each thread leaves 6 - 2 = 4 rows, and
  // 6 threads leave 6 * 4 = 24.
  EXPECT_EQ(RawRows().size(), static_cast<std::size_t>(kThreads * (kClientsPerThread - 2)));
}

// Creations that allocate under the lock never take one address twice, so
// no insert fails on the address's UNIQUE constraint.
TEST_F(ConcurrencyTest, AllocationUnderTheLockHandsOutDistinctAddresses) {
  logging::SetLevel(logging::Level::kInfo);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The guard lives until the end of the iteration, so the lookup and the insert happen
        // under one lock; without it, two threads could read the same free address and one insert
        // would fail on UNIQUE.
        auto allocation = db::LockAllocation();
        auto addr = db::NextAvailableAddress();
        // A failed lookup becomes a failed status, so it is recorded as a create failure too.
        errors::Status st = addr ? db::AddClient(MakeClient(t * 1000 + i, *addr)) : errors::Fail(addr.error());
        if (!st) Record("create", st.error());
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(Failures(), "");
  // Every create must succeed: 6 threads * 8 = 48 rows.
  EXPECT_EQ(RawRows().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
