/*
 * Applies an AllocatorTuning through glibc's mallopt and runs IdleMemoryReturner's one thread.
 * Each period, that thread samples in-use and free bytes with mallinfo2 and calls malloc_trim at
 * most once per quiet stretch. On other C libraries the tuning is ignored, and the thread only
 * waits until the destructor sets stop_.
 */
#include "base/malloc_tuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvor::base {

void TuneAllocatorForServer(AllocatorTuning tuning) {
#if defined(__GLIBC__)
  // Setting either threshold also stops glibc from moving them on its own.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(tuning.mmap_threshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(tuning.trim_threshold));
  mallopt(M_ARENA_MAX, tuning.max_arenas);
#else
  (void)tuning;  // no tuning on this C library
#endif
}

IdleMemoryReturner::IdleMemoryReturner(Options options) : options_(options) {
  thread_ = std::thread([this] { Run(); });
}

IdleMemoryReturner::~IdleMemoryReturner() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

void IdleMemoryReturner::Run() {
#if defined(__GLIBC__)
  size_t last_in_use = 0;
  bool returned = false;  // in this quiet stretch
  for (;;) {
    {
      MutexLock lock(mu_);
      // True only once stop_ is set, so destruction ends the loop at once; false means a full
      // period passed.
      if (cv_.WaitFor(lock, options_.period, [this]() REQUIRES(mu_) { return stop_; })) return;
    }
    const struct mallinfo2 info = mallinfo2();
    // Quiet means in-use bytes equal the previous sample. The first sample is compared with 0.
    const bool quiet = info.uordblks == last_in_use;
    last_in_use = info.uordblks;
    if (!quiet) {
      returned = false;
      continue;
    }
    // returned is cleared only when usage changes, so one trim happens per quiet stretch.
    if (returned || info.fordblks < options_.least_free) continue;
    malloc_trim(0);
    returned = true;
  }
#else
  MutexLock lock(mu_);
  cv_.Wait(lock, [this]() REQUIRES(mu_) { return stop_; });
#endif
}

}  // namespace kelvor::base
