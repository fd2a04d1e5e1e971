/*
 * Tests KeyLocks<K>. LockFor(key, timeout) returns an optional guard, which is empty when the key
 * stays held past the timeout. Dropping the guard releases the key. Size counts the keys that have
 * entries, and the tests expect it to fall to zero once no guard remains.
 */
#include "workers/key_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace workers {
namespace {

using namespace std::chrono_literals;

// Eight threads alternate between keys 0 and 1. Each holder counts itself into inside[key] and
// records the peak in most[key], so a peak above 1 would mean two holders at once.
TEST(KeyLocksTest, OneHolderPerKeyAndNoneLeftBehind) {
  KeyLocks<int> locks;
  std::atomic<int> inside[2] = {0, 0};
  std::atomic<int> most[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int key = (t + i) % 2;
        auto guard = locks.LockFor(key, 10s);
        ASSERT_TRUE(guard.has_value());
        const int now = ++inside[key];
        // The compare-exchange loop only raises the peak; on failure it reloads seen and stops
        // once seen is at least now.
        int seen = most[key].load();
        while (now > seen && !most[key].compare_exchange_weak(seen, now)) {
        }
        // Yielding while counted in gives another thread time to enter, should exclusion fail.
        std::this_thread::yield();
        --inside[key];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most[0].load(), 1);
  EXPECT_EQ(most[1].load(), 1);
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(KeyLocksTest, OtherKeysDoNotWaitAndAWaitEndsAtItsTimeout) {
  KeyLocks<long> locks;
  auto held = locks.LockFor(7, 1s);
  ASSERT_TRUE(held.has_value());
  // Key 8 is granted at once with a zero timeout while key 7 is held.
  EXPECT_TRUE(locks.LockFor(8, 0ms).has_value());
  const auto start = std::chrono::steady_clock::now();
  // The wait on the held key 7 fails, and not before its 50 ms timeout has passed.
  EXPECT_FALSE(locks.LockFor(7, 50ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(locks.Size(), 1u);
  // Releasing the last guard for key 7 removes its entry, taking Size back to 0.
  held.reset();
  EXPECT_EQ(locks.Size(), 0u);
  EXPECT_TRUE(locks.LockFor(7, 0ms).has_value());
}

}  // namespace
}  // namespace workers
