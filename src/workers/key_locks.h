// One lock per key, made on demand and dropped when nobody holds or waits
// for it: tasks on the same key run one at a time, tasks on different keys
// at once. Waiting counts as blocking (workers/blocking.h). Safe from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "workers/blocking.h"

namespace workers {

template <typename Key>
class KeyLocks {
 public:
  // Holds the lock of one key until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : locks_(other.locks_), key_(other.key_) { other.locks_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (locks_ != nullptr) locks_->Unlock(key_);
    }

   private:
    friend class KeyLocks;
    Guard(KeyLocks* locks, Key key) : locks_(locks), key_(key) {}
    KeyLocks* locks_;
    Key key_;
  };

  KeyLocks() = default;
  KeyLocks(const KeyLocks&) = delete;
  KeyLocks& operator=(const KeyLocks&) = delete;

  // Waits until no other guard holds key, then takes it; nothing when
  // another guard still holds it after timeout.
  [[nodiscard]] std::optional<Guard> LockFor(Key key, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    Entry& e = entries_[key];
    if (e.held) {
      ++e.waiters;
      Blocking waiting;
      const bool free = e.free.wait_for(lock, timeout, [&e] { return !e.held; });
      --e.waiters;
      if (!free) {
        if (e.waiters == 0 && !e.held) entries_.erase(key);
        return std::nullopt;
      }
    }
    e.held = true;
    return Guard(this, key);
  }

  // Keys held or waited for now.
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::condition_variable free;
    std::size_t waiters = 0;
    bool held = false;
  };

  void Unlock(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    it->second.held = false;
    if (it->second.waiters == 0) {
      entries_.erase(it);
    } else {
      it->second.free.notify_one();
    }
  }

  mutable std::mutex mu_;
  std::unordered_map<Key, Entry> entries_;  // guarded by mu_; node-based, so entries stay put
};

}  // namespace workers
