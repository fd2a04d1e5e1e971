// Marks the stretches in which a thread waits on something other than its
// processor: a child program, a lock another task holds, a database lock.
// A thread pool that owns the thread hears of them and can start another
// thread meanwhile; on any other thread a mark costs a thread-local read.
// Marks nest; only the outermost one counts.
#pragma once

namespace workers {

// Told when a thread it owns begins and ends waiting.
class BlockingObserver {
 public:
  virtual void BeginBlocking() = 0;
  virtual void EndBlocking() = 0;

 protected:
  ~BlockingObserver() = default;
};

// Sets the observer of the calling thread (nullptr: none).
void SetThreadObserver(BlockingObserver* observer);

// Marks the calling thread as waiting for as long as it lives.
class Blocking {
 public:
  Blocking();
  ~Blocking();
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;
};

}  // namespace workers
