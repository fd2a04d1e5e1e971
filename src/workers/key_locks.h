// One lock per key, made on demand and dropped when nobody holds or waits
// for it: tasks on the same key run one at a time, tasks on different keys
// at once. Waiting counts as blocking (workers/blocking.h). Safe from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_map>

#include "locks/mutex.h"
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
    locks::MutexLock lock(&mu_);
    Entry& e = entries_.try_emplace(key, &mu_).first->second;
    if (e.held) {
      ++e.waiters;
      Blocking waiting;
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (e.held && e.free.WaitUntil(deadline)) {
      }
      --e.waiters;
      if (e.held) return std::nullopt;  // entries with waiters stay
    }
    e.held = true;
    return Guard(this, key);
  }

  // Keys held or waited for now.
  std::size_t Size() const {
    locks::MutexLock lock(&mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    explicit Entry(locks::Mutex* mu) : free(mu) {}
    locks::CondVar free;
    std::size_t waiters = 0;
    bool held = false;
  };

  void Unlock(const Key& key) {
    locks::MutexLock lock(&mu_);
    auto it = entries_.find(key);
    it->second.held = false;
    if (it->second.waiters == 0) {
      entries_.erase(it);
    } else {
      it->second.free.Signal();
    }
  }

  mutable locks::Mutex mu_;
  // Node-based, so entries stay put while waiters hold references.
  std::unordered_map<Key, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace workers
