// How the program starts a thread. Every thread has an owner that waits for
// it, or joins it, before the state the thread uses goes:
//
// - A task of an object (a call, a notification, a reader or a wait of its
//   own): the object's TaskGroup (base/task_group.h), a member closed before
//   what its tasks use goes. Each task runs at once on a warm thread of the
//   process's pool, which saves the thread start (milliseconds on a loaded
//   machine) that hot paths cannot afford.
// - A thread that must be its own and be joined, not merely have returned
//   (nothing of it, thread-local state included, may be left): the object's
//   ThreadGroup (base/thread_group.h).
// - A long-lived loop of an object (a timer, a watcher, a reaper): a
//   std::thread member that the object starts and joins in its destructor.
//
// A thread is detached only where a comment at the detach says what it may
// outlive and why nothing can wait for it (a system call that cannot be
// cancelled). Go and TryGo below post to the pool with no owner at all: only
// for work that truly has none, with the reason at the call; new code uses a
// group.
//
// Go starts work on a thread of its own (a worker of the process's pool,
// see thread_pool.h); when no thread can be started (the process is at its
// thread or memory limit) it runs the work inline on the calling thread
// instead, so a failed thread start never ends the process and the work is
// never lost. Safe from any thread.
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
