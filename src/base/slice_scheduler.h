// SliceScheduler runs many resumable jobs on one fixed set of worker threads,
// a short slice of a job at a time, taking the jobs in turn: a hundred jobs
// cost the threads that eight do, and each gets its share of them. A job
// says how many of its slices could run at once now; the workers take the
// next job in the ring that wants one more, so a job that can use several
// threads gets them while few jobs run, and one slice per turn when many do.
// When a job has no more work and none of its slices runs, the scheduler
// drops it and calls its Finish on a worker.
//
// The workers belong to the scheduler (a ThreadGroup), start with the first
// job and are joined by Close. Safe for concurrent use; a job's methods are
// called without the scheduler's lock held except Wanted and Done, which
// must not call back into the scheduler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/thread_group.h"

namespace kelvor::base {

class SliceJob {
 public:
  virtual ~SliceJob() = default;
  // How many slices could run at once now, those running included; 0 when
  // the job waits for a slice of its own to make more work (it calls the
  // scheduler's Notify when it does).
  virtual size_t Wanted() const = 0;
  // Whether the job has no more work; checked when none of its slices runs.
  virtual bool Done() const = 0;
  // Runs one short piece of the job's work.
  virtual void RunSlice() = 0;
  // Called once, after the last slice has returned and Done held.
  virtual void Finish() = 0;
};

class SliceScheduler {
 public:
  // `threads` workers at most (at least one).
  explicit SliceScheduler(int threads);
  // Close.
  ~SliceScheduler();
  SliceScheduler(const SliceScheduler&) = delete;
  SliceScheduler& operator=(const SliceScheduler&) = delete;

  // Adds a job, starting the workers if need be; false, without adding it,
  // when the scheduler is closed or no worker thread can be had at all.
  bool Add(std::shared_ptr<SliceJob> job);
  // A job has more work than it said: wakes the workers to look again.
  void Notify();
  // Refuses new jobs, waits until every job has finished (their owners end
  // them first, by cancelling their work), then joins the workers.
  // Idempotent.
  void Close();

  // Worker threads started, and jobs not yet finished.
  size_t Threads() const;
  size_t Jobs() const;

 private:
  struct Entry {
    std::shared_ptr<SliceJob> job;
    size_t running = 0;
  };
  using Ring = std::list<Entry>;

  void Work();
  // The next entry from the cursor whose job wants one more slice; finishes
  // the idle jobs it meets that are done (letting go of the lock for their
  // Finish). Ring end when none.
  Ring::iterator PickLocked() REQUIRES(mu_);
  // Drops the entry and runs its job's Finish without the lock.
  void FinishLocked(Ring::iterator it) REQUIRES(mu_);

  const int max_threads_;
  mutable Mutex mu_;
  CondVar work_cv_;   // a job may want a slice, or the scheduler closes
  CondVar empty_cv_;  // a job finished
  Ring ring_ GUARDED_BY(mu_);
  Ring::iterator cursor_ GUARDED_BY(mu_);
  // Counts Notify calls, so that a worker that found nothing to do sleeps
  // only when no job said it had more work while it looked.
  uint64_t notified_ GUARDED_BY(mu_) = 0;
  int threads_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  ThreadGroup workers_;
};

}  // namespace kelvor::base
