#include "base/thread_pool.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace kelvor::base {

namespace internal {

// What the pool and its detached workers share; workers keep it alive.
struct PoolState {
  // An idle worker waiting for a task handed to it.
  // Its task and has_task are the pool's: guarded by PoolState::mu.
  struct Waiter {
    CondVar cv;
    std::function<void()> task;
    bool has_task = false;
  };

  explicit PoolState(std::chrono::nanoseconds idle) : idle_time(idle) {}

  const std::chrono::nanoseconds idle_time;
  Mutex mu;
  // Idle workers, the most recently idle last: tasks go to warm threads
  // first, so that the surplus of a burst runs out its idle time and exits.
  // Shared with the poster that hands a worker its task, which wakes the
  // worker after letting go of the lock.
  std::vector<std::shared_ptr<Waiter>> idle GUARDED_BY(mu);
  size_t threads GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  CondVar exited;  // a worker exited
};

}  // namespace internal

namespace {

using internal::PoolState;
using Task = std::shared_ptr<std::function<void()>>;

// Longer idle times are cut to this, which keeps the deadline arithmetic of
// the timed wait far from overflow.
constexpr std::chrono::nanoseconds kMaxIdleTime = std::chrono::hours(24 * 365);

void runGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception&) {
    // Out of memory inside the task: nothing sensible is left to do.
  }
}

void workerMain(const std::shared_ptr<PoolState>& s, Task first) {
  auto me = std::make_shared<PoolState::Waiter>();
  PoolState::Waiter& self = *me;
  std::function<void()> task = std::move(*first);
  first.reset();
  for (;;) {
    runGuarded(task);
    task = nullptr;  // the task's captures go before the next wait
    MutexLock lock(s->mu);
    if (!s->closed) {
      s->idle.push_back(me);
      self.cv.WaitFor(lock, s->idle_time, [&]() REQUIRES(s->mu) { return self.has_task || s->closed; });
      if (self.has_task) {
        // The poster has taken this worker off the idle list.
        task = std::move(self.task);
        self.has_task = false;
        continue;
      }
      s->idle.erase(std::find(s->idle.begin(), s->idle.end(), me));
    }
    // Closed, or idle for the whole idle time: leave, counted under the lock.
    --s->threads;
    s->exited.NotifyAll();
    return;
  }
}

// Hands the task to an idle worker or starts a new one; false when no
// thread can be started, leaving *task unrun and intact.
bool start(const std::shared_ptr<PoolState>& s, const Task& task) {
  std::shared_ptr<PoolState::Waiter> worker;
  {
    MutexLock lock(s->mu);
    if (!s->closed && !s->idle.empty()) {
      worker = std::move(s->idle.back());
      s->idle.pop_back();
      worker->task = std::move(*task);
      worker->has_task = true;
    } else {
      ++s->threads;
    }
  }
  if (worker) {
    // Woken outside the lock, so that it does not wake only to wait for it.
    worker->cv.NotifyOne();
    return true;
  }
  try {
    // Detached: the pool waits for its workers by their count, not by a
    // join (~ThreadPool), since a worker exits on its own once idle; each
    // holds the state it shares with the pool.
    std::thread(workerMain, s, task).detach();
    return true;
  } catch (const std::exception&) {
    // No thread to be had (std::system_error), or no memory for its start.
  }
  MutexLock lock(s->mu);
  --s->threads;
  s->exited.NotifyAll();
  return false;
}

}  // namespace

ThreadPool::ThreadPool(ThreadPoolOptions opts)
    : state_(std::make_shared<PoolState>(std::clamp(opts.idle_time, std::chrono::nanoseconds(0), kMaxIdleTime))) {}

ThreadPool::~ThreadPool() {
  Close();
  MutexLock lock(state_->mu);
  state_->exited.Wait(lock, [&]() REQUIRES(state_->mu) { return state_->threads == 0; });
}

bool ThreadPool::TryPost(std::function<void()> fn) {
  return start(state_, std::make_shared<std::function<void()>>(std::move(fn)));
}

void ThreadPool::Post(std::function<void()> fn) {
  Task task = std::make_shared<std::function<void()>>(std::move(fn));
  if (!start(state_, task)) runGuarded(*task);
}

void ThreadPool::Close() {
  MutexLock lock(state_->mu);
  state_->closed = true;
  for (const auto& w : state_->idle) w->cv.NotifyOne();
}

size_t ThreadPool::Threads() const {
  MutexLock lock(state_->mu);
  return state_->threads;
}

size_t ThreadPool::IdleThreads() const {
  MutexLock lock(state_->mu);
  return state_->idle.size();
}

ThreadPool& SharedPool() {
  // Never destroyed: exit must not wait for the tasks still running.
  static ThreadPool* pool = new ThreadPool();
  return *pool;
}

}  // namespace kelvor::base
