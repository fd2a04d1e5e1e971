/*
 * Tests WorkerPool growth, shrinking and stopping, with Gate latches holding tasks blocked under
 * test control. With (2, 20ms) the pool is expected to fall back to two threads once tasks finish
 * and sit idle. Stop is expected to leave no threads.
 */
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace http {
namespace {

using namespace std::chrono_literals;

// A latch that tests open by hand; every wait on it is bounded.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a waiter checking the predicate cannot miss it.
    open_ = true;
    cv_.notify_all();
  }
  // Returns false on time-out instead of hanging. The predicate also covers an Open that came
  // before the wait.
  bool WaitOpen(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkerPoolTest, BlockedTasksDoNotHoldBackNewOnes) {
  WorkerPool pool(1, 10s);
  Gate release;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&] {
      ++blocked;
      release.WaitOpen();
    });
  }
  Gate ran;
  pool.Submit([&] { ran.Open(); });
  EXPECT_TRUE(ran.WaitOpen());  // would time out if it waited for a blocked task
  // Five blocked tasks plus the one that ran need at least six threads at once.
  EXPECT_GE(pool.Threads(), 6u);
  // Released before Stop, so every blocked task can return and be counted.
  release.Open();
  pool.Stop();
  EXPECT_EQ(blocked.load(), 5);
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPoolTest, IdleThreadsEndDownToTheMinimum) {
  WorkerPool pool(2, 20ms);
  Gate release;
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      ++started;
      release.WaitOpen();
    });
  }
  // Polls up to 1000 times 5ms for all six tasks to be running at once.
  for (int i = 0; i < 1000 && started.load() < 6; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started.load(), 6);
  release.Open();
  // Same bounded poll, now for idle threads to end.
  for (int i = 0; i < 1000 && pool.Threads() > 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Threads(), 2u);
  // The pool still works after shrinking.
  Gate ran;
  pool.Submit([&] { ran.Open(); });
  EXPECT_TRUE(ran.WaitOpen());
}

TEST(WorkerPoolTest, StopRunsWhatWasQueuedAndDropsLaterTasks) {
  std::atomic<int> done{0};
  WorkerPool pool(1, 10s);
  // One hundred tasks are submitted before Stop, and Stop is expected to run them all. A Submit
  // after Stop must leave the counter at 100.
  for (int i = 0; i < 100; ++i) pool.Submit([&] { ++done; });
  pool.Stop();
  EXPECT_EQ(done.load(), 100);
  pool.Submit([&] { ++done; });
  EXPECT_EQ(done.load(), 100);
}

}  // namespace
}  // namespace http
