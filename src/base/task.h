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
// cancelled). TryGo below posts to the pool with no owner at all: only for
// work that truly has none and must hold up nobody, with the reason at the
// call; new code uses a group.
#pragma once

#include <functional>

namespace kelvor::base {

// Runs fn on a worker of the process's pool (see thread_pool.h); false,
// without running it, when no thread can be started (the process is at its
// thread or memory limit). Safe from any thread.
// Exceptions thrown by fn (allocation failure) are swallowed.
bool TryGo(std::function<void()> fn);

}  // namespace kelvor::base
