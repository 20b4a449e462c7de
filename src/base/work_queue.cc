#include "base/work_queue.h"

#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace kelvor::base {

using std::chrono::milliseconds;

struct WorkQueue::State {
  struct Item {
    std::string key;
    size_t cost = 0;
    bool counted = false;  // counts against max_waiting (a first submission, not a later step)
    Task task;
  };

  State(Limits l, const TimeSource& t) : limits(l), time(t) {}

  const Limits limits;
  const TimeSource& time;  // the clock that measures the tasks' pauses
  mutable Mutex mu;
  CondVar work_cv;  // workers: a task fell due, or Stop
  CondVar room_cv;  // SubmitWait: room in the queue, or Stop
  // In the order the tasks fall due; the sequence number keeps submissions
  // of one instant in order.
  std::map<std::pair<Clock::time_point, uint64_t>, Item> waiting GUARDED_BY(mu);
  std::map<std::string, size_t> keys GUARDED_BY(mu);  // waiting tasks by key
  size_t counted GUARDED_BY(mu) = 0;                  // waiting tasks that count against max_waiting
  size_t cost GUARDED_BY(mu) = 0;                     // the summed cost of the waiting tasks
  uint64_t seq GUARDED_BY(mu) = 0;
  size_t idle GUARDED_BY(mu) = 0;     // workers parked
  size_t wakeups GUARDED_BY(mu) = 0;  // of them, woken and not yet up
  size_t live GUARDED_BY(mu) = 0;     // worker threads that have not exited
  bool stopped GUARDED_BY(mu) = false;
  std::vector<std::thread> threads GUARDED_BY(mu);

  bool Full(size_t more) const REQUIRES(mu) {
    return counted >= limits.max_waiting || (counted > 0 && cost + more > limits.max_waiting_cost);
  }

  void Insert(Item item, Clock::time_point due) REQUIRES(mu) {
    if (!item.key.empty()) keys[item.key]++;
    if (item.counted) counted++;
    cost += item.cost;
    waiting.emplace(std::make_pair(due, ++seq), std::move(item));
  }

  Item TakeFirst() REQUIRES(mu) {
    auto node = waiting.extract(waiting.begin());
    Item item = std::move(node.mapped());
    if (!item.key.empty()) {
      auto it = keys.find(item.key);
      if (--it->second == 0) keys.erase(it);
    }
    if (item.counted) counted--;
    cost -= item.cost;
    return item;
  }

  // After an insertion: an idle worker looks again (the new task may fall
  // due before what it waits for), else a new thread takes a task that is
  // due now.
  void Wake(const std::shared_ptr<State>& self, bool due_now) REQUIRES(mu) {
    if (idle > wakeups) {
      wakeups++;
      work_cv.NotifyOne();
      return;
    }
    if (!due_now || threads.size() >= limits.threads) return;
    try {
      threads.emplace_back([self] { Work(self); });
      live++;
    } catch (...) {
      // No thread to be had: the task waits for one that is.
    }
  }

  static void Work(const std::shared_ptr<State>& s) {
    MutexLock lock(s->mu);
    while (!s->stopped) {
      if (s->waiting.empty() || s->waiting.begin()->first.first > Clock::now()) {
        s->idle++;
        if (s->waiting.empty()) {
          s->work_cv.Wait(lock);
        } else {
          // A copy: the task may be gone (started elsewhere, or dropped by
          // Stop) by the time the wait looks at its deadline again.
          const Clock::time_point due = s->waiting.begin()->first.first;
          s->work_cv.WaitUntil(lock, due);
        }
        s->idle--;
        if (s->wakeups > 0) s->wakeups--;
        continue;
      }
      Item item = s->TakeFirst();
      s->room_cv.NotifyAll();
      lock.Unlock();
      std::optional<milliseconds> again;
      try {
        again = item.task();
      } catch (...) {
        again.reset();
      }
      // What the task holds is let go outside the lock: it may be the last
      // reference to the queue's owner.
      if (!again) item.task = nullptr;
      lock.Lock();
      if (again && !s->stopped) {
        item.counted = false;
        s->Insert(std::move(item), s->time.RealDeadline(*again));
        s->Wake(s, false);
        continue;
      }
      if (item.task) {
        lock.Unlock();
        item.task = nullptr;
        lock.Lock();
      }
    }
    s->live--;
  }
};

WorkQueue::WorkQueue(Limits limits, const TimeSource& time) : state_(std::make_shared<State>(limits, time)) {}

WorkQueue::~WorkQueue() { Stop(); }

WorkQueue::Task WorkQueue::Once(std::function<void()> fn) {
  return [fn = std::move(fn)]() -> std::optional<milliseconds> {
    fn();
    return std::nullopt;
  };
}

WorkQueue::Outcome WorkQueue::Submit(std::string key, size_t cost, Task task) {
  return submit(nullptr, std::move(key), cost, std::move(task));
}

WorkQueue::Outcome WorkQueue::SubmitWait(const Context& ctx, std::string key, size_t cost, Task task) {
  return submit(&ctx, std::move(key), cost, std::move(task));
}

WorkQueue::Outcome WorkQueue::submit(const Context* ctx, std::string key, size_t cost, Task task) {
  const std::shared_ptr<State>& s = state_;
  // Registered before the lock is taken: a context that has already ended
  // runs the callback here, and the callback takes the lock itself.
  Context::Registration wake;
  if (ctx != nullptr) {
    wake = ctx->OnDone([s] {
      MutexLock lock(s->mu);
      s->room_cv.NotifyAll();
    });
  }
  Outcome outcome = Outcome::kQueued;
  {
    MutexLock lock(s->mu);
    for (;;) {
      if (s->stopped) {
        outcome = Outcome::kStopped;
        break;
      }
      if (!key.empty() && s->keys.count(key) != 0) {
        outcome = Outcome::kCoalesced;
        break;
      }
      if (!s->Full(cost)) break;
      if (ctx == nullptr || ctx->Done()) {
        outcome = Outcome::kFull;
        break;
      }
      s->room_cv.Wait(lock);
    }
    if (outcome == Outcome::kQueued) {
      s->Insert(State::Item{std::move(key), cost, true, std::move(task)}, Clock::now());
      s->Wake(s, true);
    }
  }
  // A refused task is let go outside the lock, as in the workers.
  task = nullptr;
  return outcome;
}

void WorkQueue::Stop() {
  std::vector<std::thread> threads;
  std::map<std::pair<Clock::time_point, uint64_t>, State::Item> dropped;
  {
    MutexLock lock(state_->mu);
    state_->stopped = true;
    dropped.swap(state_->waiting);
    state_->keys.clear();
    state_->counted = 0;
    state_->cost = 0;
    threads.swap(state_->threads);
  }
  state_->work_cv.NotifyAll();
  state_->room_cv.NotifyAll();
  dropped.clear();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // A worker that stops its own queue (its task let go of the queue's
      // owner) cannot join itself. Let go, it touches only the state it
      // shares, which it holds, and returns as soon as its task has: the
      // loop sees the stop. Every other thread is joined here.
      t.detach();
    } else {
      t.join();
    }
  }
}

size_t WorkQueue::Threads() const {
  MutexLock lock(state_->mu);
  return state_->live;
}

size_t WorkQueue::Idle() const {
  MutexLock lock(state_->mu);
  return state_->idle;
}

size_t WorkQueue::Waiting() const {
  MutexLock lock(state_->mu);
  return state_->waiting.size();
}

}  // namespace kelvor::base
