// Fire-and-forget tasks. Go starts work on a thread of its own (a worker of
// the process's pool, see thread_pool.h); when no thread can be started (the
// process is at its thread or memory limit) it runs the work inline on the
// calling thread instead, so a failed thread start never ends the process
// and the work is never lost. Safe from any thread.
#pragma once

#include <functional>

namespace kelvor::base {

// Runs fn on a thread of its own, or inline when none can be started.
// Exceptions thrown by fn (allocation failure) are swallowed.
void Go(std::function<void()> fn);

// Runs fn on a thread of its own; false, without running it, when no thread
// can be started. For long-lived loops, which must never run inline.
// Exceptions thrown by fn (allocation failure) are swallowed.
bool TryGo(std::function<void()> fn);

}  // namespace kelvor::base
