// Changes of wg0 and the saves that make them last. Changes run one at a
// time, in arrival order, on a thread of the batcher's own, and a change
// that succeeded waits for the next save that starts after it ended; one
// save serves every change that ended before it started. Changes that arrive
// while a batch (its changes, then its save) is under way form the next
// batch, so no change waits longer than the batch in progress and its own.
// A failed change fails alone and waits for no save. Apply is safe from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "locks/mutex.h"

namespace wg {

class ChangeBatcher {
 public:
  using Step = std::function<errors::Status()>;
  // Told after every save how many changes it served.
  using SaveObserver = std::function<void(std::size_t changes)>;

  explicit ChangeBatcher(Step save, SaveObserver on_save = nullptr);
  // Finishes every change applied so far, then ends the thread.
  ~ChangeBatcher();
  ChangeBatcher(const ChangeBatcher&) = delete;
  ChangeBatcher& operator=(const ChangeBatcher&) = delete;

  // Runs change in turn. Returns its error when it fails, else the outcome
  // of the save that serves it.
  errors::Status Apply(Step change);

  // Changes queued for the next batch.
  std::size_t Waiting() const;

  // Called by a change while it runs, when its failure means wg0 has stopped
  // answering: the changes after it in its batch fail with its error
  // without running, rather than each waiting out a deadline of its own.
  void AbandonRestOfBatch() { abandon_ = true; }

 private:
  // Lives on the stack of its Apply. result and done are written and read
  // under mu_.
  struct Job {
    Step change;
    errors::Status result;
    bool done = false;
  };

  void Loop();
  void Finish(const std::vector<Job*>& jobs, const errors::Status& result);
  static errors::Status Guarded(const Step& step);

  const Step save_;
  const SaveObserver on_save_;
  mutable locks::Mutex mu_;
  locks::CondVar work_{&mu_};  // a job arrived, or stopping
  locks::CondVar done_{&mu_};  // some jobs are done
  std::vector<Job*> pending_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool abandon_ = false;  // used on the runner thread only
  std::thread runner_;
};

}  // namespace wg
