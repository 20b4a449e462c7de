#include "base/task.h"

#include "base/thread_pool.h"

namespace kelvor::base {

// The process's worker pool gives each task a thread of its own (a warm one
// when one is idle) and already runs it inline when no thread can start.
void Go(std::function<void()> fn) { SharedPool().Post(std::move(fn)); }

bool TryGo(std::function<void()> fn) { return SharedPool().TryPost(std::move(fn)); }

}  // namespace kelvor::base
