#include "http/worker_pool.h"

#include <string>
#include <system_error>

#include "log/logger.h"

namespace http {

WorkerPool::WorkerPool(std::size_t min_threads, std::chrono::milliseconds idle_time)
    : min_threads_(min_threads), idle_time_(idle_time) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads_; ++i) StartThreadLocked();
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::StartThreadLocked() {
  threads_.emplace_front();
  auto self = threads_.begin();
  try {
    *self = std::thread([this, self] { Run(self); });
  } catch (const std::system_error& e) {
    threads_.erase(self);
    // The task stays queued for a thread that becomes free.
    if (logging::Enabled(logging::Level::kInfo)) {
      std::string text = std::string("http: cannot start a worker thread: ") + e.what();
      logging::Info(text);
    }
    return;
  }
  ++alive_;
}

void WorkerPool::JoinFinishedLocked() {
  // A finished thread only has to leave Run, which needs no lock.
  for (std::thread& t : finished_) t.join();
  finished_.clear();
}

void WorkerPool::Submit(Task task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  if (waiting_ >= queue_.size()) {
    wake_.notify_one();
  } else {
    JoinFinishedLocked();
    StartThreadLocked();
  }
}

void WorkerPool::Run(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what it holds before the pool sees this thread idle
      lock.lock();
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

void WorkerPool::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [this] { return alive_ == 0; });
  JoinFinishedLocked();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

}  // namespace http
