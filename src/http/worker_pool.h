// A pool of threads that runs tasks which may block for a long time. Queued
// tasks never wait long behind blocked ones: when no thread has taken a task
// for a short stall time while tasks wait, and fewer busy threads are ready
// to run than there are processors (the others wait on something), the pool
// starts a thread for each processor left idle, and again after each further
// stall. Threads idle for longer than the idle time end, down to a minimum.
// Submit is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace http {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  // How long queued tasks may wait without any thread taking one before the
  // pool starts more threads. Short tasks keep the pool small; a task queued
  // behind k blocked ones waits about k / processors stall times at most.
  static constexpr std::chrono::microseconds kStallTime{2000};

  WorkerPool(std::size_t min_threads, std::chrono::milliseconds idle_time);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task for an idle thread, or for a new one if the pool stalls. A
  // task must not throw. After Stop the task is dropped.
  void Submit(Task task);

  // Waits for the queued and running tasks and ends every thread.
  void Stop();

  // Worker threads alive now, busy or idle.
  std::size_t Threads() const;

 private:
  struct Worker {
    std::thread thread;
    pid_t tid = 0;      // set by the worker before it takes a task
    bool busy = false;  // guarded by mu_
  };

  void Run(std::list<Worker>::iterator self);
  void Watch();
  // How many of the threads are ready to run rather than waiting.
  static std::size_t CountRunnable(const std::vector<pid_t>& tids);
  void StartThreadLocked();
  void JoinFinishedLocked();

  const std::size_t min_threads_;
  const std::chrono::milliseconds idle_time_;
  const std::size_t processors_;

  mutable std::mutex mu_;
  std::condition_variable wake_;     // a task was queued, or the pool stops
  std::condition_variable watch_;    // the watcher has work, or the pool stops
  std::condition_variable gone_;     // a worker has ended
  std::deque<Task> queue_;           // guarded by mu_
  std::uint64_t taken_ = 0;          // tasks taken from the queue; guarded by mu_
  std::size_t waiting_ = 0;          // workers waiting for a task; guarded by mu_
  std::size_t alive_ = 0;            // guarded by mu_
  bool watching_ = false;            // the watcher checks for stalls; guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::list<Worker> threads_;        // running workers; guarded by mu_
  std::list<Worker> finished_;       // ended, not yet joined; guarded by mu_
  std::thread watcher_;
};

}  // namespace http
