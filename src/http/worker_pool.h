// A pool of threads that runs tasks which may block for a long time: a task
// never waits for another one to finish, since the pool starts a thread
// whenever every thread is busy. Threads idle for longer than the idle time
// end, down to a small minimum. Submit is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace http {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(std::size_t min_threads, std::chrono::milliseconds idle_time);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on an idle thread, or on a new one when none is idle. A task
  // must not throw. After Stop the task is dropped.
  void Submit(Task task);

  // Waits for the queued and running tasks and ends every thread.
  void Stop();

  // Threads alive now, busy or idle.
  std::size_t Threads() const;

 private:
  void Run(std::list<std::thread>::iterator self);
  void StartThreadLocked();
  void JoinFinishedLocked();

  const std::size_t min_threads_;
  const std::chrono::milliseconds idle_time_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // a task was queued, or the pool stops
  std::condition_variable gone_;  // a thread has ended
  std::deque<Task> queue_;        // guarded by mu_
  std::size_t waiting_ = 0;       // threads waiting for a task; guarded by mu_
  std::size_t alive_ = 0;         // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  std::list<std::thread> threads_;   // running threads; guarded by mu_
  std::list<std::thread> finished_;  // ended, not yet joined; guarded by mu_
};

}  // namespace http
