/*
 * Tests the worker Pool. Tasks wait on Gate latches, so each test decides when they finish, and
 * Eventually polls a condition for about ten seconds. Tasks that hold a Blocking object let the
 * pool add threads up to max_threads, while unmarked tasks run at most `runnable` at a time. The
 * tests also check that a full queue refuses work, that idle threads end down to min_threads, and
 * that Stop runs queued tasks and refuses later ones.
 */
#include "workers/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace workers {
namespace {

using namespace std::chrono_literals;

// A latch that tests open by hand; every wait on it is bounded.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // wait_for with a predicate returns false when the limit passes while the gate is still closed,
  // so a broken pool fails the test instead of hanging it.
  bool WaitOpen(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// 2000 tries at 5 ms come to about ten seconds, followed by one final check.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

PoolOptions Options(std::size_t min, std::size_t max, std::size_t queue, std::size_t runnable,
                    std::chrono::milliseconds idle = 10s) {
  PoolOptions o;
  o.min_threads = min;
  o.max_threads = max;
  o.max_queue = queue;
  o.runnable = runnable;
  o.idle_time = idle;
  return o;
}

// With runnable 1, the five marked tasks do not use up the running slot, so the unmarked task gets
// a sixth thread and runs at once.
TEST(PoolTest, MarkedBlockedTasksDoNotHoldBackNewOnes) {
  Pool pool(Options(1, 8, 100, 1));
  Gate release;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      Blocking mark;
      ++blocked;
      release.WaitOpen();
    }));
  }
  Gate ran;
  ASSERT_TRUE(pool.Submit([&] { ran.Open(); }));
  EXPECT_TRUE(ran.WaitOpen());  // would time out if it waited for a blocked task
  EXPECT_EQ(pool.Threads(), 6u);
  release.Open();
  // Stop runs after the release: all five tasks have finished and no threads remain.
  pool.Stop();
  EXPECT_EQ(blocked.load(), 5);
  EXPECT_EQ(pool.Threads(), 0u);
}

// Being marked blocked does not lift max_threads: with a cap of 4, four tasks start and six wait
// in the queue.
TEST(PoolTest, BlockedTasksNeverExceedTheThreadCap) {
  Pool pool(Options(1, 4, 100, 1));
  Gate release;
  std::atomic<int> started{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      Blocking mark;
      ++started;
      release.WaitOpen();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == 4; }));
  // The pause checks that no fifth task starts late.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(pool.Threads(), 4u);
  EXPECT_EQ(pool.Queued(), 6u);
  release.Open();
  pool.Stop();
  // Stop ran the six queued tasks once threads were free.
  EXPECT_EQ(started.load(), 10);
}

// Busy tasks that do not say they wait are as many as `runnable` at a time:
// more threads would only share the same processors.
TEST(PoolTest, UnmarkedTasksRunOnlyAsManyAsRunnable) {
  // Two unmarked tasks fill runnable, so only two threads exist even though max_threads is 8.
  Pool pool(Options(1, 8, 100, 2));
  Gate release;
  std::atomic<int> running{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++running;
      release.WaitOpen();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), 2);
  EXPECT_EQ(pool.Threads(), 2u);
  release.Open();
}

// One thread and a queue of 2. The running task is not queued, so two more tasks fill the queue,
// and a third is refused and never runs, which is why ran stays at 2 and not above 100.
TEST(PoolTest, FullQueueRefusesAndDropsTheTask) {
  Pool pool(Options(1, 1, 2, 1));
  Gate release, started;
  ASSERT_TRUE(pool.Submit([&] {
    started.Open();
    release.WaitOpen();
  }));
  ASSERT_TRUE(started.WaitOpen());
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_FALSE(pool.Submit([&] { ran += 100; }));
  release.Open();
  pool.Stop();
  EXPECT_EQ(ran.load(), 2);
}

// With a 20 ms idle time, the four threads above the minimum end after the six blocked tasks are
// released.
TEST(PoolTest, IdleThreadsEndDownToTheMinimum) {
  Pool pool(Options(2, 8, 100, 1, 20ms));
  Gate release;
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      Blocking mark;
      ++started;
      release.WaitOpen();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == 6; }));
  release.Open();
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 2; }));
  // The pool still works after shrinking.
  Gate ran;
  ASSERT_TRUE(pool.Submit([&] { ran.Open(); }));
  EXPECT_TRUE(ran.WaitOpen());
}

// One thread works through 100 queued tasks. Stop returns only after all of them have run, and
// Submit then returns false and runs nothing.
TEST(PoolTest, StopRunsWhatWasQueuedAndRefusesLaterTasks) {
  std::atomic<int> done{0};
  Pool pool(Options(1, 1, 1000, 1));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
  pool.Stop();
  EXPECT_EQ(done.load(), 100);
  EXPECT_FALSE(pool.Submit([&] { ++done; }));
  EXPECT_EQ(done.load(), 100);
}

TEST(BlockingTest, NestedMarksCountOnce) {
  Pool pool(Options(1, 4, 100, 1));
  Gate release, inner;
  ASSERT_TRUE(pool.Submit([&] {
    Blocking outer;
    { Blocking nested; }
    inner.Open();
    release.WaitOpen();  // still marked: the nested mark's end did not unmark
  }));
  ASSERT_TRUE(inner.WaitOpen());
  Gate ran;
  ASSERT_TRUE(pool.Submit([&] { ran.Open(); }));
  EXPECT_TRUE(ran.WaitOpen());
  release.Open();
}

}  // namespace
}  // namespace workers
