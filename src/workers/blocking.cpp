/*
 * Keeps per-thread state: t_depth counts the open Blocking marks, so only the outermost mark's
 * constructor and destructor notify the thread's observer.
 */
#include "workers/blocking.h"

namespace workers {
namespace {

thread_local BlockingObserver* t_observer = nullptr;
thread_local int t_depth = 0;

}  // namespace

void SetThreadObserver(BlockingObserver* observer) {
  t_observer = observer;
}

Blocking::Blocking() {
  if (t_depth++ == 0 && t_observer != nullptr) t_observer->BeginBlocking();
}

Blocking::~Blocking() {
  if (--t_depth == 0 && t_observer != nullptr) t_observer->EndBlocking();
}

}  // namespace workers
