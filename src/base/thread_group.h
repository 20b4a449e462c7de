// ThreadGroup owns the threads it starts, each running one function, and
// joins them all when it is closed, so that no task outlives its owner.
// Threads that have returned are joined as new ones start, so a long-lived
// group holds only those still running. An object that starts threads keeps
// a group as a member and closes it before the state its threads use goes.
// Safe for concurrent use; Close may run while threads start or return.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelvor::base {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Close.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs fn on a new thread of the group; false, without running it, when
  // the group is closed or no thread can be started (the process is at its
  // thread or memory limit). Exceptions thrown by fn end only its thread.
  bool Start(std::function<void()> fn);

  // Refuses new threads, then waits until every thread of the group has
  // returned. A thread of the group that closes it (its work let go of the
  // group's owner) is not waited for but let go, since it cannot wait for
  // itself; it must not touch the group's owner afterwards. Idempotent.
  void Close();

  // Waits until every thread of the group has returned, those started
  // meanwhile included, and joins them; the group stays open. A thread of
  // the group that calls it does not wait for itself.
  void Wait();
  // Wait for at most `timeout`; true when every thread had returned.
  bool WaitFor(std::chrono::nanoseconds timeout);

  // Threads started and not yet joined (some may have returned already).
  size_t Size() const;

 private:
  struct Member {
    std::thread thread;
    // Set by the thread as it returns: the one thing of the group it still
    // touches then, so a thread let go by Close outlives nothing it needs.
    std::shared_ptr<std::atomic<bool>> done;
  };
  // How many threads of the group are still running. Shared with them: a
  // thread let go by Close may return after the group has gone.
  struct Running {
    Mutex mu;
    CondVar returned;
    size_t count GUARDED_BY(mu) = 0;
  };

  // Joins the members that have returned; called without the lock held.
  void reap();

  const std::shared_ptr<Running> running_ = std::make_shared<Running>();
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::list<Member> members_ GUARDED_BY(mu_);
};

}  // namespace kelvor::base
