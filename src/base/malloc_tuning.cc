#include "base/malloc_tuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvor::base {

void TuneAllocatorForServer() {
#if defined(__GLIBC__)
  // Setting either threshold also stops glibc from moving them on its own.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
  mallopt(M_ARENA_MAX, kMaxArenas);
#endif
}

}  // namespace kelvor::base
