// How the C library's allocator serves a long-running server. By default
// glibc unmaps freed memory above a threshold that moves with the sizes it
// has seen and hands the top of each heap back to the kernel beyond 128 KiB,
// so a server that alternates small and large calls faults the same
// megabytes in again on every large call (on a virtual machine a fresh 4 MiB
// buffer can cost more than copying it ten times). TuneAllocatorForServer
// fixes both thresholds instead: buffers up to the mmap threshold come from
// the heaps and are reused, and a heap keeps free memory at its top up to
// the trim threshold; larger buffers are mapped and unmapped as before, so
// one huge call does not leave its memory behind. It also caps the heaps at
// kMaxArenas: glibc gives busy threads heaps of their own (up to eight per
// CPU), and after a burst of large results on many threads each kept pages
// pinned by a few live blocks (184 MiB kept after 240 concurrent calls,
// about 80 MiB with four heaps, at the same calls per second).
//
// What the heaps keep while work goes on, IdleMemoryReturner hands back
// once the process has gone quiet, so memory follows the work and not the
// largest call ever served.
//
// Call TuneAllocatorForServer once at start-up, before threads start; a
// no-op where the C library has no such settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelvor::base {

inline constexpr int kMaxArenas = 4;

struct AllocatorTuning {
  size_t mmap_threshold = 4 << 20;
  size_t trim_threshold = 8 << 20;
  int max_arenas = kMaxArenas;
};

// The agent's: its results of many megabytes are mapped and unmapped, so a
// burst of them on many threads leaves little behind.
inline constexpr AllocatorTuning kAgentAllocator{};
// The local server's: a 4 MiB write or a window of a large file passes
// through several buffers of its size, which the heap keeps for the next
// call (32 MiB is glibc's largest mmap threshold; a fresh 4 MiB buffer
// faulted in again on every call made such a write four times slower). One
// heap, since only the first heap's top can be handed back while the
// process runs (IdleMemoryReturner below): the kept memory then falls back
// to what is in use once the calls are over.
inline constexpr AllocatorTuning kLocalServerAllocator{32 << 20, 64 << 20, 1};

void TuneAllocatorForServer(AllocatorTuning tuning);

// Hands the free memory of every heap back to the kernel (malloc_trim) when
// the heaps hold at least `least_free` bytes unused and the bytes in use did
// not change over a whole `period`: once per quiet stretch, so a busy
// process keeps its buffers. Its one thread starts with it and is joined by
// its destructor. Safe to destroy from any thread but its own.
class IdleMemoryReturner {
 public:
  struct Options {
    std::chrono::milliseconds period{1000};
    size_t least_free = 4 << 20;
  };
  IdleMemoryReturner() : IdleMemoryReturner(Options{}) {}
  explicit IdleMemoryReturner(Options options);
  ~IdleMemoryReturner();
  IdleMemoryReturner(const IdleMemoryReturner&) = delete;
  IdleMemoryReturner& operator=(const IdleMemoryReturner&) = delete;

 private:
  void Run();

  const Options options_;
  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace kelvor::base
