// Settlement is the end of a piece of work that several parties race to
// end (an answer, a cancellation, a deadline, a close): the first to Settle
// it wins and runs the completion; the others learn that they lost. It also
// keeps the watch that may end the work (a context's OnDone registration,
// and the context it watches when it owns one) and drops it at the
// settlement, so that a watch never outlives what it watches for.
//
// Settle waits for a watch callback under way on another thread (which
// then finds the work settled); called from within the watch itself it
// returns at once. A watch handed over after the settlement is dropped at
// once. Safe for concurrent use.
#pragma once

#include <atomic>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelvor::base {

class Settlement {
 public:
  Settlement() = default;
  Settlement(const Settlement&) = delete;
  Settlement& operator=(const Settlement&) = delete;

  // Keeps `watch` (and `scope`, ended after it) until the settlement; when
  // settled already, both are dropped before this returns.
  void Watch(Context::Registration watch, ScopedContext scope = {});

  // True for the first caller only, after the watch has been dropped (a
  // watch running elsewhere has returned); false for every later one.
  [[nodiscard]] bool Settle();

  bool Settled() const { return settled_.load(); }

 private:
  std::atomic<bool> settled_{false};
  Mutex mu_;
  ScopedContext scope_ GUARDED_BY(mu_);
  Context::Registration watch_ GUARDED_BY(mu_);
};

}  // namespace kelvor::base
