#include "http/worker_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "log/logger.h"

namespace http {

WorkerPool::WorkerPool(std::size_t min_threads, std::chrono::milliseconds idle_time)
    : min_threads_(min_threads),
      idle_time_(idle_time),
      processors_(std::max(1u, std::thread::hardware_concurrency())) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads_; ++i) StartThreadLocked();
  watcher_ = std::thread([this] { Watch(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::StartThreadLocked() {
  threads_.emplace_front();
  auto self = threads_.begin();
  try {
    self->thread = std::thread([this, self] { Run(self); });
  } catch (const std::system_error& e) {
    threads_.erase(self);
    // The tasks stay queued for a thread that becomes free.
    if (logging::Enabled(logging::Level::kInfo)) {
      std::string text = std::string("http: cannot start a worker thread: ") + e.what();
      logging::Info(text);
    }
    return;
  }
  ++alive_;
}

void WorkerPool::JoinFinishedLocked() {
  // A finished worker only has to return from Run, which needs no lock.
  for (Worker& w : finished_) w.thread.join();
  finished_.clear();
}

void WorkerPool::Submit(Task task) {
  bool wake_worker = false, wake_watcher = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    wake_worker = waiting_ > 0;
    if (queue_.size() > waiting_ && !watching_) {
      watching_ = true;
      wake_watcher = true;
    }
  }
  if (wake_worker) wake_.notify_one();
  if (wake_watcher) watch_.notify_one();
}

void WorkerPool::Run(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  self->tid = gettid();
  while (true) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      ++taken_;
      self->busy = true;
      lock.unlock();
      task();
      task = nullptr;  // release what it holds before this worker counts as idle
      lock.lock();
      self->busy = false;
      continue;
    }
    if (stopping_) break;
    ++waiting_;
    bool woken = wake_.wait_for(lock, idle_time_, [this] { return !queue_.empty() || stopping_; });
    --waiting_;
    if (!woken && alive_ > min_threads_) break;
  }
  --alive_;
  finished_.splice(finished_.end(), threads_, self);
  gone_.notify_all();
}

void WorkerPool::Watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!watching_) {
      watch_.wait(lock, [this] { return watching_ || stopping_; });
      continue;
    }
    const std::uint64_t taken = taken_;
    watch_.wait_for(lock, kStallTime, [this] { return stopping_; });
    if (stopping_) break;
    if (queue_.empty()) {
      watching_ = false;
      continue;
    }
    if (taken_ != taken) continue;
    if (waiting_ > 0) {
      // Idle workers were woken but have not run yet: the processors are
      // busy, no worker is held up.
      wake_.notify_all();
      continue;
    }
    // No worker took a task. When as many busy workers are ready to run as
    // there are processors, the processors are just busy and more threads
    // would not help; else some wait (on a child program, say): start a
    // thread for each processor that they leave idle. One thread per queued
    // task instead would let a worker that blocks for a moment on a lock,
    // under a queue of short requests, start dozens of threads that then
    // stay busy and share the same processors.
    std::vector<pid_t> busy;
    for (const Worker& w : threads_) {
      if (w.busy) busy.push_back(w.tid);
    }
    lock.unlock();
    const std::size_t runnable = CountRunnable(busy);
    lock.lock();
    if (runnable >= processors_ || stopping_ || taken_ != taken) continue;
    JoinFinishedLocked();
    const std::size_t add = std::min(queue_.size(), processors_ - runnable);
    for (std::size_t n = 0; n < add; ++n) StartThreadLocked();
  }
}

std::size_t WorkerPool::CountRunnable(const std::vector<pid_t>& tids) {
  std::size_t count = 0;
  for (pid_t tid : tids) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // unknown: count it as waiting
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    // "tid (name) S ...": the name may hold spaces and parentheses.
    std::string_view stat(buf, static_cast<std::size_t>(n));
    std::size_t paren = stat.rfind(')');
    if (paren != std::string_view::npos && paren + 2 < stat.size() && stat[paren + 2] == 'R') ++count;
  }
  return count;
}

void WorkerPool::Stop() {
  std::unique_lock lock(mu_);
  if (watcher_.joinable()) {
    stopping_ = true;
    wake_.notify_all();
    watch_.notify_all();
    lock.unlock();
    watcher_.join();
    lock.lock();
  }
  gone_.wait(lock, [this] { return alive_ == 0; });
  JoinFinishedLocked();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

}  // namespace http
