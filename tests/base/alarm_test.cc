#include "base/alarm.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/mutex.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // bounds every wait; none is meant to last

// Counts the rings and lets a test wait for the next one.
struct Rings {
  Mutex mu;
  CondVar cv;
  int count GUARDED_BY(mu) = 0;

  void Ring() {
    MutexLock lock(mu);
    ++count;
    cv.NotifyAll();
  }
  int Count() {
    MutexLock lock(mu);
    return count;
  }
  bool WaitFor(int n) {
    MutexLock lock(mu);
    return cv.WaitFor(lock, kWait, [&]() REQUIRES(mu) { return count >= n; });
  }
};

TEST(AlarmTest, RingsOnceAfterTheDelayOfTheLatestSet) {
  Rings rings;
  Alarm alarm([&] { rings.Ring(); });
  ASSERT_TRUE(alarm.Set(1ms));
  ASSERT_TRUE(rings.WaitFor(1));

  // Set again and again before its delay, it rings only once the sets stop:
  // each one moved the ring later.
  const int before = rings.Count();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(alarm.Set(1s));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(rings.Count(), before);
  ASSERT_TRUE(rings.WaitFor(before + 1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rings.Count(), before + 1);  // one ring per Set that ran out
}

TEST(AlarmTest, EndsWithoutWaitingForAPendingRing) {
  std::atomic<int> rang{0};
  auto ended = std::async(std::launch::async, [&] {
    Alarm alarm([&] { ++rang; });
    EXPECT_TRUE(alarm.Set(1h));
  });
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(rang.load(), 0);  // the stop is no ring
}

TEST(AlarmTest, SetFromManyThreadsRingsOnTheAlarmsThread) {
  Rings rings;
  std::thread::id ringer;
  Alarm alarm([&] {
    ringer = std::this_thread::get_id();
    rings.Ring();
  });
  std::thread threads[4];
  for (auto& t : threads) t = std::thread([&] { EXPECT_TRUE(alarm.Set(1ms)); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(rings.WaitFor(1));
  EXPECT_NE(ringer, std::this_thread::get_id());
}

}  // namespace
}  // namespace kelvor::base
