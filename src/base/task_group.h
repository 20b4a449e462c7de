// TaskGroup runs the tasks of one owner on warm threads of a pool (the
// process's, see thread_pool.h) and counts them, so that Wait and Close
// wait until every one has returned: an owner that keeps a group as a
// member and closes it before the state its tasks use goes outlives them
// all, and pays no thread start per task. The pool gives each task a thread
// of its own at once, so a task never queues behind another and long ones
// (a reader, a wait for a child) are as welcome as short ones.
//
// A task counts until it has returned and its function, with everything it
// holds, has been destroyed: a task holding the last reference to its
// group's owner runs the owner's end within the task, where the group's
// Close lets the task go (it cannot wait for itself) and waits for the
// others. Such a task must not touch the owner afterwards.
//
// Safe for concurrent use, tasks of the group included.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/thread_pool.h"

namespace kelvor::base {

class TaskGroup {
 public:
  // Tasks run on the process's pool (SharedPool).
  TaskGroup();
  // Tasks run on `pool`, which must outlive the group.
  explicit TaskGroup(ThreadPool& pool);
  // Close.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of the pool; false, without running it, when the
  // group is closed or no thread can be had (the process is at its thread
  // or memory limit). Exceptions thrown by fn end only its task.
  bool TryStart(std::function<void()> fn);
  // TryStart, or fn run inline on the calling thread (counted as a task of
  // the group while it runs) when no thread can be had, so that the work is
  // never lost; false, without running it, only when the group is closed.
  bool Start(std::function<void()> fn);

  // Waits until every task of the group has returned, those started
  // meanwhile included; the group stays open. A task of the group that
  // calls it does not wait for itself.
  void Wait();
  // Wait for at most `timeout`; true when every task had returned.
  bool WaitFor(std::chrono::nanoseconds timeout);
  // Refuses new tasks, then Wait. Idempotent.
  void Close();

  // Tasks started and not yet returned.
  size_t Running() const;

 private:
  struct State;
  // Admits and runs one task; `inline_if_none`: run it here when no thread
  // can be had.
  bool start(std::function<void()> fn, bool inline_if_none);

  ThreadPool& pool_;
  // Shared with the tasks: a task let go by Close ends after the group.
  const std::shared_ptr<State> state_;
};

}  // namespace kelvor::base
