#include "base/task.h"

#include "base/thread_pool.h"

namespace kelvor::base {

// The process's worker pool gives each task a thread of its own (a warm one
// when one is idle).
bool TryGo(std::function<void()> fn) { return SharedPool().TryPost(std::move(fn)); }

}  // namespace kelvor::base
