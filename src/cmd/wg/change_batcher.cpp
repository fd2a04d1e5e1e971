/*
 * Runs a single runner thread that serves Apply calls. Apply puts a pointer to its stack Job into
 * pending_ and sleeps on done_ until Finish marks the job done. Loop takes the whole queue as one
 * batch and runs its changes without holding mu_, so new Apply calls can queue meanwhile. A failed
 * change is finished at once, while the changes that succeeded wait for one save run after the
 * batch.
 */
#include "cmd/wg/change_batcher.h"

#include <exception>
#include <string>

#include "workers/blocking.h"

namespace wg {

ChangeBatcher::ChangeBatcher(Step save, SaveObserver on_save)
    : save_(std::move(save)), on_save_(std::move(on_save)), runner_([this] { Loop(); }) {}

ChangeBatcher::~ChangeBatcher() {
  {
    locks::MutexLock lock(&mu_);
    stopping_ = true;
  }
  work_.SignalAll();
  runner_.join();
}

errors::Status ChangeBatcher::Apply(Step change) {
  workers::Blocking waiting;
  Job job{std::move(change), errors::Ok()};
  locks::MutexLock lock(&mu_);
  pending_.push_back(&job);
  work_.Signal();
  while (!job.done) done_.Wait();
  return std::move(job.result);
}

std::size_t ChangeBatcher::Waiting() const {
  locks::MutexLock lock(&mu_);
  return pending_.size();
}

errors::Status ChangeBatcher::Guarded(const Step& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error(std::string("peer change failed: ") + e.what()));
  }
}

void ChangeBatcher::Finish(const std::vector<Job*>& jobs, const errors::Status& result) {
  if (jobs.empty()) return;
  {
    locks::MutexLock lock(&mu_);
    for (Job* job : jobs) {
      job->result = result;
      job->done = true;
    }
  }
  done_.SignalAll();
}

void ChangeBatcher::Loop() {
  std::vector<Job*> batch, served, failed;
  locks::MutexLock lock(&mu_);
  while (true) {
    while (pending_.empty() && !stopping_) work_.Wait();
    // With stopping_ set, Loop returns only once pending_ is empty, so jobs queued before
    // destruction still run and get a result.
    if (pending_.empty()) return;
    batch.swap(pending_);
    lock.Unlock();
    served.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Reset before each change, so one change's request to abandon the batch never affects a
      // later change.
      abandon_ = false;
      errors::Status st = Guarded(batch[i]->change);
      if (st) {
        served.push_back(batch[i]);
        continue;
      }
      if (abandon_) {
        failed.assign(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end());
        Finish(failed, st);
        break;
      }
      failed.assign(1, batch[i]);
      Finish(failed, st);
    }
    batch.clear();
    if (!served.empty()) {
      errors::Status saved = Guarded(save_);
      // The observer is called whether or not the save succeeded.
      if (on_save_) on_save_(served.size());
      Finish(served, saved);
    }
    lock.Lock();
  }
}

}  // namespace wg
