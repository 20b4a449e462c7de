#include "base/cpus.h"

#include <sched.h>

#include <cerrno>

#include <thread>

namespace kelvor::base {

int UsableCPUs() {
#if defined(__linux__)
  // The mask may be larger than the fixed cpu_set_t on machines with many
  // CPUs: grow it until the kernel takes it.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return count > 0 ? count : 1;
    if (errno != EINVAL) break;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace kelvor::base
