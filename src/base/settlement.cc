#include "base/settlement.h"

#include <utility>

namespace kelvor::base {

void Settlement::Watch(Context::Registration watch, ScopedContext scope) {
  {
    MutexLock lock(mu_);
    if (!settled_.load()) {
      watch_ = std::move(watch);
      scope_ = std::move(scope);
      return;
    }
  }
  // Settled meanwhile (perhaps within the watch's own registration): the
  // watch goes first, so that ending its scope runs nothing.
  watch.Reset();
}

bool Settlement::Settle() {
  if (settled_.exchange(true)) return false;
  ScopedContext scope;
  Context::Registration watch;
  {
    MutexLock lock(mu_);
    scope = std::move(scope_);
    watch = std::move(watch_);
  }
  // Outside the lock: within the watch this returns at once; elsewhere it
  // waits for a watch under way, which finds the work settled.
  watch.Reset();
  return true;
}

}  // namespace kelvor::base
