#include "workers/pool.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "log/logger.h"

namespace workers {

namespace {

std::size_t Processors() { return std::max(1u, std::thread::hardware_concurrency()); }

PoolOptions Normalised(PoolOptions o) {
  if (o.runnable == 0) o.runnable = Processors();
  o.max_threads = std::max<std::size_t>(o.max_threads, 1);
  o.min_threads = std::min(o.min_threads, o.max_threads);
  return o;
}

}  // namespace

Pool::Pool(PoolOptions options) : options_(Normalised(options)) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < options_.min_threads; ++i) {
    threads_.emplace_front();
    auto self = threads_.begin();
    *self = std::thread([this, self] { Run(self); });
    ++alive_;
  }
}

Pool::~Pool() { Stop(); }

bool Pool::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_ || queue_.size() >= options_.max_queue) return false;
  queue_.push_back(std::move(task));
  GrowIfNeededLocked();
  lock.unlock();
  wake_.notify_one();
  return true;
}

void Pool::GrowIfNeededLocked() {
  if (queue_.size() <= idle_ || alive_ >= options_.max_threads || stopping_) return;
  if (alive_ - idle_ - blocked_ >= options_.runnable) return;
  JoinFinishedLocked();
  threads_.emplace_front();
  auto self = threads_.begin();
  try {
    *self = std::thread([this, self] { Run(self); });
  } catch (const std::system_error& e) {
    threads_.erase(self);
    // The task stays queued for a thread that becomes free.
    if (logging::Enabled(logging::Level::kInfo)) {
      logging::Info(std::string("http: cannot start a worker thread: ") + e.what());
    }
    return;
  }
  ++alive_;
}

void Pool::BeginBlocking() {
  std::lock_guard lock(mu_);
  ++blocked_;
  GrowIfNeededLocked();
}

void Pool::EndBlocking() {
  std::lock_guard lock(mu_);
  --blocked_;
}

void Pool::Run(std::list<std::thread>::iterator self) {
  SetThreadObserver(this);
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what it holds before this worker counts as idle
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, options_.idle_time, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken && alive_ > options_.min_threads) break;
  }
  --alive_;
  finished_.splice(finished_.end(), threads_, self);
  gone_.notify_all();
}

void Pool::JoinFinishedLocked() {
  // A finished worker only has to return from Run, which needs no lock.
  for (std::thread& t : finished_) t.join();
  finished_.clear();
}

void Pool::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [this] { return alive_ == 0; });
  JoinFinishedLocked();
}

std::size_t Pool::Threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

std::size_t Pool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace workers
