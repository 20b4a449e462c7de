#include "base/thread_group.h"

#include <algorithm>
#include <utility>

namespace kelvor::base {

ThreadGroup::~ThreadGroup() { Close(); }

bool ThreadGroup::Start(std::function<void()> fn) {
  reap();
  MutexLock lock(mu_);
  if (closed_) return false;
  try {
    members_.push_back(Member{std::thread(), std::make_shared<std::atomic<bool>>(false)});
  } catch (...) {
    return false;
  }
  Member& m = members_.back();
  {
    MutexLock count_lock(running_->mu);
    running_->count++;
  }
  try {
    // The lock is held until the thread is in place, so reap never meets
    // a member without its thread.
    m.thread = std::thread([done = m.done, running = running_, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // An allocation failure ends only this thread.
      }
      done->store(true);
      {
        MutexLock count_lock(running->mu);
        running->count--;
      }
      running->returned.NotifyAll();
    });
  } catch (...) {
    members_.pop_back();
    MutexLock count_lock(running_->mu);
    running_->count--;
    return false;
  }
  return true;
}

void ThreadGroup::Wait() { (void)WaitFor(std::chrono::nanoseconds::max()); }

bool ThreadGroup::WaitFor(std::chrono::nanoseconds timeout) {
  size_t own = 0;
  {
    MutexLock lock(mu_);
    for (const Member& m : members_) {
      if (m.thread.get_id() == std::this_thread::get_id()) own = 1;
    }
  }
  bool all;
  {
    Running& r = *running_;
    auto returned = [&r, own]() REQUIRES(r.mu) { return r.count <= own; };
    MutexLock count_lock(r.mu);
    if (timeout == std::chrono::nanoseconds::max()) {
      r.returned.Wait(count_lock, returned);
      all = true;
    } else {
      // Cut far from overflow: a year is as good as forever here.
      const auto bound = std::clamp(timeout, std::chrono::nanoseconds(0),
                                    std::chrono::nanoseconds(std::chrono::hours(24 * 365)));
      all = r.returned.WaitUntil(count_lock, std::chrono::steady_clock::now() + bound, returned);
    }
  }
  reap();
  return all;
}

void ThreadGroup::reap() {
  std::list<Member> finished;
  {
    MutexLock lock(mu_);
    for (auto it = members_.begin(); it != members_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), members_, it);
      it = next;
    }
  }
  for (Member& m : finished) m.thread.join();
}

void ThreadGroup::Close() {
  std::list<Member> all;
  {
    // Start adds members under this lock only while the group is open.
    MutexLock lock(mu_);
    closed_ = true;
    all.swap(members_);
  }
  for (Member& m : all) {
    if (m.thread.get_id() == std::this_thread::get_id()) {
      // Closed by its own thread, which cannot join itself: let go, it
      // touches nothing of the group's but what it shares (see Member).
      m.thread.detach();
    } else {
      m.thread.join();
    }
  }
}

size_t ThreadGroup::Size() const {
  MutexLock lock(mu_);
  return members_.size();
}

}  // namespace kelvor::base
