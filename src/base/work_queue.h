// WorkQueue runs tasks on at most a fixed number of threads of its own, so
// that work coming from outside (a peer's requests, however many it sends)
// costs a bounded number of threads and descriptors. Tasks beyond the
// threads wait, in the order in which they fall due, in a queue bounded by
// length and by the sum of their costs (bytes, as the caller counts them).
// A task waiting under a key makes every later task of that key coalesce
// into it until it starts. A task returns the pause after which it wants to
// run again (it then waits under its key once more, without counting
// against the length bound) or nothing when it is done, so a sequence with
// pauses between its steps never holds a thread while it waits.
//
// Threads start when a task is due and none is idle, up to the cap, and
// live until Stop, which drops the waiting tasks and joins the threads; a
// thread of the queue that ends up calling Stop (its task dropped the last
// reference to the queue's owner) is detached instead and exits once its
// task returns. Safe for concurrent use from any thread, tasks included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/time_source.h"

namespace kelvor::base {

class WorkQueue {
 public:
  // One step of a task: the pause before its next step, or nothing when it
  // is done. Exceptions end the task.
  using Task = std::function<std::optional<std::chrono::milliseconds>()>;

  struct Limits {
    size_t threads = 1;
    size_t max_waiting = 1024;                                     // tasks waiting to start
    size_t max_waiting_cost = std::numeric_limits<size_t>::max();  // their summed cost
  };

  enum class Outcome {
    kQueued,     // the task will run
    kCoalesced,  // a task of its key waits already; this one was dropped
    kFull,       // the queue is at a bound (or, for SubmitWait, the context ended first)
    kStopped,    // Stop has run
  };

  // A task's pause is measured on `time`; `time` outlives the queue.
  explicit WorkQueue(Limits limits, const TimeSource& time = RealTime());
  // Stop.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `task` (a task of one step when `once` is used) to start as soon
  // as a thread is free. An empty key never coalesces.
  Outcome Submit(std::string key, size_t cost, Task task);
  // The same, but waits while the queue is full, until there is room, the
  // context ends (kFull) or Stop runs.
  Outcome SubmitWait(const Context& ctx, std::string key, size_t cost, Task task);
  // A task of one step.
  static Task Once(std::function<void()> fn);

  // Refuses new tasks, drops the waiting ones and waits for the running
  // ones to return. Idempotent.
  void Stop();

  // Live threads of the queue, those of them parked, and tasks waiting (for
  // tests).
  size_t Threads() const;
  size_t Idle() const;
  size_t Waiting() const;

  struct State;

 private:
  Outcome submit(const Context* ctx, std::string key, size_t cost, Task task);

  std::shared_ptr<State> state_;
};

}  // namespace kelvor::base
