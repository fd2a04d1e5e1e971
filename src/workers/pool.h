// A pool of threads for tasks that may wait on the world outside the process.
// At most `runnable` threads run tasks at once, not counting those that have
// marked themselves blocked (workers/blocking.h): when a task blocks while
// others are queued, the pool starts a thread for them, up to max_threads.
// Past max_queue queued tasks, Submit refuses. Threads idle for longer than
// idle_time end, down to min_threads. Every member is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "locks/mutex.h"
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
  void GrowIfNeeded() REQUIRES(mu_);
  void StartThread() REQUIRES(mu_);
  void JoinFinished() REQUIRES(mu_);

  const PoolOptions options_;

  mutable locks::Mutex mu_;
  locks::CondVar wake_{&mu_};  // a task was queued, or the pool stops
  locks::CondVar gone_{&mu_};  // a worker has ended
  std::deque<Task> queue_ GUARDED_BY(mu_);
  std::size_t alive_ GUARDED_BY(mu_) = 0;
  std::size_t idle_ GUARDED_BY(mu_) = 0;     // waiting for a task
  std::size_t blocked_ GUARDED_BY(mu_) = 0;  // inside a task, marked blocked
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<std::thread> threads_ GUARDED_BY(mu_);   // running workers
  std::list<std::thread> finished_ GUARDED_BY(mu_);  // ended, not yet joined
};

}  // namespace workers
