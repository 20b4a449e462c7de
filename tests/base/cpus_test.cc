#include "base/cpus.h"

#include <pthread.h>
#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace kelvor::base {
namespace {

// A thread confined to one CPU counts one, whatever the machine has; an
// unconfined one counts what its mask allows.
TEST(CpusTest, UsableCPUsFollowsTheAffinityMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(UsableCPUs(), CPU_COUNT(&mask));

  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  int pinned = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0) pinned = UsableCPUs();
  });
  t.join();
  EXPECT_EQ(pinned, 1);
}

}  // namespace
}  // namespace kelvor::base
