// A pool of persistent worker threads that grows on demand and shrinks when
// idle. Each posted task runs at once on a thread of its own: an idle worker
// when one is waiting, else a new one, so a task never queues behind another
// and any number of long tasks run concurrently (there is no fixed cap). A
// worker that finishes its task waits for the next one for the idle time,
// then exits. Reusing warm threads saves a thread start per task, which on a
// loaded machine costs milliseconds.
//
// Safe for concurrent use from any thread, tasks included.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kelvor::base {

namespace internal {
struct PoolState;
}

// How long an idle worker waits for a task before it exits.
inline constexpr std::chrono::milliseconds kDefaultPoolIdleTime{10'000};

struct ThreadPoolOptions {
  // The idle time of a worker; tests shorten it.
  std::chrono::nanoseconds idle_time = kDefaultPoolIdleTime;
};

class ThreadPool {
 public:
  explicit ThreadPool(ThreadPoolOptions opts = {});
  // Closes the pool and waits until every worker has exited, that is until
  // every running task has returned.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs fn on a worker thread; false, without running it, when no worker is
  // idle and no thread can be started (the process is at its thread or
  // memory limit). Exceptions thrown by fn end only the task.
  bool TryPost(std::function<void()> fn);
  // TryPost, or fn run inline on the calling thread when no thread is to be
  // had, so that the work is never lost.
  void Post(std::function<void()> fn);

  // Idle workers exit at once; busy ones exit when their task returns. Tasks
  // posted afterwards still run, each on a thread that exits after it.
  void Close();

  // Live worker threads, and those of them waiting for a task.
  size_t Threads() const;
  size_t IdleThreads() const;

 private:
  std::shared_ptr<internal::PoolState> state_;
};

// The process's pool: the serving loop's request tasks and base::Go's work.
// Never destroyed, so that exit does not wait for tasks.
ThreadPool& SharedPool();

}  // namespace kelvor::base
