#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

struct Counter {
  Mutex mu;
  CondVar cv;
  int value GUARDED_BY(mu) = 0;
};

TEST(MutexTest, WaitsEndWhenThePredicateHoldsOrTheDeadlinePasses) {
  Counter c;
  std::thread t([&c] {
    for (int i = 0; i < 3; i++) {
      MutexLock lock(c.mu);
      c.value++;
      c.cv.NotifyAll();
    }
  });
  {
    MutexLock lock(c.mu);
    c.cv.Wait(lock, [&c]() REQUIRES(c.mu) { return c.value == 3; });
    EXPECT_EQ(c.value, 3);
    // Nobody makes it 4: the wait ends at its deadline with the lock held.
    EXPECT_FALSE(c.cv.WaitFor(lock, 20ms, [&c]() REQUIRES(c.mu) { return c.value == 4; }));
    c.value = 10;
  }
  t.join();
  MutexLock lock(c.mu);
  EXPECT_EQ(c.value, 10);
}

TEST(MutexTest, AScopedLockCanLetGoAndTakeAgain) {
  Counter c;
  MutexLock lock(c.mu);
  lock.Unlock();
  // Another thread can take the mutex only while the scope has let it go.
  std::thread([&c] {
    MutexLock other(c.mu);
    c.value = 1;
  }).join();
  lock.Lock();
  EXPECT_EQ(c.value, 1);
}

}  // namespace
}  // namespace kelvor::base
