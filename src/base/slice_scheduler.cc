#include "base/slice_scheduler.h"

#include <algorithm>
#include <utility>

namespace kelvor::base {

SliceScheduler::SliceScheduler(int threads) : max_threads_(std::max(threads, 1)) {
  MutexLock lock(mu_);
  cursor_ = ring_.end();
}

SliceScheduler::~SliceScheduler() { Close(); }

bool SliceScheduler::Add(std::shared_ptr<SliceJob> job) {
  MutexLock lock(mu_);
  if (closed_) return false;
  // The workers start with the first job: a scheduler that never runs one
  // costs no thread.
  while (threads_ < max_threads_ && workers_.Start([this] { Work(); })) ++threads_;
  if (threads_ == 0) return false;
  ring_.push_back(Entry{std::move(job), 0});
  ++notified_;
  work_cv_.NotifyAll();
  return true;
}

void SliceScheduler::Notify() {
  MutexLock lock(mu_);
  ++notified_;
  work_cv_.NotifyAll();
}

void SliceScheduler::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    work_cv_.NotifyAll();
    empty_cv_.Wait(lock, [this]() REQUIRES(mu_) { return ring_.empty(); });
  }
  workers_.Close();
}

size_t SliceScheduler::Threads() const {
  MutexLock lock(mu_);
  return static_cast<size_t>(threads_);
}

size_t SliceScheduler::Jobs() const {
  MutexLock lock(mu_);
  return ring_.size();
}

void SliceScheduler::FinishLocked(Ring::iterator it) {
  std::shared_ptr<SliceJob> job = std::move(it->job);
  if (cursor_ == it) ++cursor_;
  ring_.erase(it);
  mu_.Unlock();
  try {
    job->Finish();
  } catch (...) {
    // An allocation failure ends only this job's finish.
  }
  job.reset();
  mu_.Lock();
  empty_cv_.NotifyAll();
  // A worker waiting for more work may now be the last: let it see the end.
  if (closed_ && ring_.empty()) work_cv_.NotifyAll();
}

SliceScheduler::Ring::iterator SliceScheduler::PickLocked() {
  for (;;) {
    if (cursor_ == ring_.end()) cursor_ = ring_.begin();
    auto it = cursor_;
    bool finished = false;
    for (size_t seen = 0, n = ring_.size(); seen < n; ++seen, ++it) {
      if (it == ring_.end()) it = ring_.begin();
      if (it->running == 0 && it->job->Done()) {
        // The ring may change while the lock is let go: look again.
        FinishLocked(it);
        finished = true;
        break;
      }
      if (it->job->Wanted() > it->running) {
        cursor_ = std::next(it);
        return it;
      }
    }
    if (!finished) return ring_.end();
  }
}

void SliceScheduler::Work() {
  MutexLock lock(mu_);
  for (;;) {
    const uint64_t seen = notified_;
    auto it = PickLocked();
    if (it != ring_.end()) {
      // An entry is not erased while a slice of it runs.
      ++it->running;
      SliceJob* job = it->job.get();
      lock.Unlock();
      try {
        job->RunSlice();
      } catch (...) {
        // An allocation failure ends only this slice.
      }
      lock.Lock();
      --it->running;
      if (it->running == 0 && it->job->Done()) FinishLocked(it);
      continue;
    }
    if (closed_ && ring_.empty()) return;
    if (notified_ != seen) continue;
    work_cv_.Wait(lock);
  }
}

}  // namespace kelvor::base
