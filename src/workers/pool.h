// A pool of threads for tasks that may wait on the world outside the process.
// At most `runnable` threads run tasks at once, not counting those that have
// marked themselves blocked (workers/blocking.h): when a task blocks while
// others are queued, the pool starts a thread for them, up to max_threads.
// Past max_queue queued tasks, Submit refuses. Threads idle for longer than
// idle_time end, down to min_threads. Every member is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "workers/blocking.h"

namespace workers {

struct PoolOptions {
  std::size_t min_threads = 1;
  std::size_t max_threads = 16;
  std::size_t max_queue = 1024;
  std::size_t runnable = 0;  // 0: one per processor
  std::chrono::milliseconds idle_time{30'000};
};

class Pool final : private BlockingObserver {
 public:
  using Task = std::move_only_function<void()>;

  explicit Pool(PoolOptions options);
  ~Pool();  // Stop()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues task. Returns false, and drops the task unrun, when max_queue
  // tasks are already waiting or the pool has stopped. A task must not throw.
  [[nodiscard]] bool Submit(Task task);

  // Runs what is queued, waits for the running tasks and ends every thread.
  void Stop();

  // Worker threads alive now, busy or idle.
  std::size_t Threads() const;
  // Tasks waiting for a thread.
  std::size_t Queued() const;

 private:
  void BeginBlocking() override;
  void EndBlocking() override;

  void Run(std::list<std::thread>::iterator self);
  // Starts a thread when queued tasks outnumber idle threads and fewer than
  // `runnable` threads run unblocked.
  void GrowIfNeededLocked();
  void JoinFinishedLocked();

  const PoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // a task was queued, or the pool stops
  std::condition_variable gone_;  // a worker has ended
  std::deque<Task> queue_;        // guarded by mu_
  std::size_t alive_ = 0;         // guarded by mu_
  std::size_t idle_ = 0;          // waiting for a task; guarded by mu_
  std::size_t blocked_ = 0;       // inside a task, marked blocked; guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  std::list<std::thread> threads_;   // running workers; guarded by mu_
  std::list<std::thread> finished_;  // ended, not yet joined; guarded by mu_
};

}  // namespace workers
