/*
 * Workers loop in Run, taking tasks from queue_ under mu_ and sleeping on wake_ when it is empty.
 * Each worker makes the pool its thread's blocking observer, so a task that blocks raises blocked_
 * and may start a thread. A worker that ends moves its own std::thread into finished_, where
 * JoinFinished joins it.
 */
#include "workers/pool.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "log/logger.h"

namespace workers {

namespace {

std::size_t Processors() {
  return std::max(1u, std::thread::hardware_concurrency());
}

PoolOptions Normalised(PoolOptions o) {
  if (o.runnable == 0) o.runnable = Processors();
  // With min 20 and max 0, max becomes 1 and then min becomes 1.
  o.max_threads = std::max<std::size_t>(o.max_threads, 1);
  o.min_threads = std::min(o.min_threads, o.max_threads);
  return o;
}

}  // namespace

Pool::Pool(PoolOptions options) : options_(Normalised(options)) {
  locks::MutexLock lock(&mu_);
  for (std::size_t i = 0; i < options_.min_threads; ++i) StartThread();
}

Pool::~Pool() {
  Stop();
}

bool Pool::Submit(Task task) {
  {
    locks::MutexLock lock(&mu_);
    if (stopping_ || queue_.size() >= options_.max_queue) return false;
    queue_.push_back(std::move(task));
    GrowIfNeeded();
  }
  wake_.Signal();
  return true;
}

void Pool::GrowIfNeeded() {
  if (queue_.size() <= idle_ || alive_ >= options_.max_threads || stopping_) return;
  // With runnable 4, alive 5, idle 0, blocked 2 and two tasks queued, 3 threads run unblocked,
  // fewer than 4, so a thread starts.
  if (alive_ - idle_ - blocked_ >= options_.runnable) return;
  JoinFinished();
  StartThread();
}

void Pool::StartThread() {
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
  // The caller holds mu_, so the new thread's Run cannot lower alive_ before this line raises it.
  ++alive_;
}

void Pool::BeginBlocking() {
  locks::MutexLock lock(&mu_);
  ++blocked_;
  GrowIfNeeded();
}

void Pool::EndBlocking() {
  locks::MutexLock lock(&mu_);
  --blocked_;
}

void Pool::Run(std::list<std::thread>::iterator self) {
  SetThreadObserver(this);
  locks::MutexLock lock(&mu_);
  while (true) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      task();
      task = nullptr;  // release what it holds before this worker counts as idle
      lock.Lock();
      continue;
    }
    // Checked after the queue, so after Stop the workers still run every queued task.
    if (stopping_) break;
    ++idle_;
    const auto deadline = std::chrono::steady_clock::now() + options_.idle_time;
    bool expired = false;
    while (queue_.empty() && !stopping_ && !expired) expired = !wake_.WaitUntil(deadline);
    --idle_;
    // A worker ends only after a timed-out idle wait with nothing queued, and never below
    // min_threads.
    if (expired && queue_.empty() && !stopping_ && alive_ > options_.min_threads) break;
  }
  --alive_;
  finished_.splice(finished_.end(), threads_, self);
  gone_.SignalAll();
}

void Pool::JoinFinished() {
  // A finished worker only has to return from Run, which needs no lock.
  for (std::thread& t : finished_) t.join();
  finished_.clear();
}

void Pool::Stop() {
  locks::MutexLock lock(&mu_);
  stopping_ = true;
  wake_.SignalAll();
  while (alive_ > 0) gone_.Wait();
  JoinFinished();
}

std::size_t Pool::Threads() const {
  locks::MutexLock lock(&mu_);
  return alive_;
}

std::size_t Pool::Queued() const {
  locks::MutexLock lock(&mu_);
  return queue_.size();
}

}  // namespace workers
