// How the C library's allocator serves a long-running server. By default
// glibc unmaps freed memory above a threshold that moves with the sizes it
// has seen and hands the top of each heap back to the kernel beyond 128 KiB,
// so a server that alternates small and large calls faults the same
// megabytes in again on every large call. TuneAllocatorForServer fixes both
// thresholds instead: buffers up to kMmapThreshold come from the heaps and
// are reused, and a heap keeps at most kTrimThreshold of free memory at its
// top; larger buffers are mapped and unmapped as before, so one huge call
// does not leave its memory behind. It also caps the heaps at kMaxArenas:
// glibc gives busy threads heaps of their own (up to eight per CPU), and
// after a burst of large results on many threads each kept pages pinned by
// a few live blocks (184 MiB kept after 240 concurrent calls, about 80 MiB with
// four heaps, at the same calls per second).
//
// Call once at start-up, before threads start; a no-op where the C library
// has no such settings.
#pragma once

#include <cstddef>

namespace kelvor::base {

inline constexpr size_t kMmapThreshold = 4 << 20;
inline constexpr size_t kTrimThreshold = 8 << 20;
inline constexpr int kMaxArenas = 4;

void TuneAllocatorForServer();

}  // namespace kelvor::base
