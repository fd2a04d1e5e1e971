// Handlers of the HTTP tests that block until the test lets them go; every
// wait is bounded. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "workers/blocking.h"

namespace httptest {

class Blocker {
 public:
  // Called by a handler: counts it in and waits (at most 10 s) for Release.
  void Enter() {
    workers::Blocking waiting;
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
  }
  // Waits (at most 10 s) until n handlers have entered.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // Lets every handler go, those waiting and those to come.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

}  // namespace httptest
