#include "base/settlement.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/thread_group.h"
#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

// Among threads racing to settle, exactly one wins, and the watch is gone
// by the time it has won: ending the watched context later runs nothing.
TEST(SettlementTest, FirstSettleWinsAmongRacingThreads) {
  for (int round = 0; round < 50; ++round) {
    Settlement s;
    ScopedContext watched = Context::WithCancel(Context::Background());
    std::atomic<int> watch_runs{0};
    s.Watch(watched.OnDone([&] { watch_runs++; }));
    std::atomic<bool> go{false};
    std::atomic<int> wins{0};
    {
      ThreadGroup racers;
      for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(racers.Start([&] {
          while (!go.load()) std::this_thread::yield();
          if (s.Settle()) wins++;
        }));
      }
      go = true;
      racers.Close();
    }
    EXPECT_EQ(wins.load(), 1);
    EXPECT_TRUE(s.Settled());
    EXPECT_FALSE(s.Settle());
    watched.Cancel();
    EXPECT_EQ(watch_runs.load(), 0);
  }
}

// A watch handed over after the settlement is dropped at once, and the
// scope that came with it ends.
TEST(SettlementTest, WatchAfterSettlingIsDroppedAtOnce) {
  Settlement s;
  ASSERT_TRUE(s.Settle());
  ScopedContext scope = Context::WithCancel(Context::Background());
  const Context seen = scope;
  ScopedContext other = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  s.Watch(other.OnDone([&] { runs++; }), std::move(scope));
  EXPECT_TRUE(seen.Done());
  other.Cancel();
  EXPECT_EQ(runs.load(), 0);
}

// A watch kept until the settlement: its scope lives on until then and
// ends with it.
TEST(SettlementTest, KeptScopeEndsAtTheSettlement) {
  Settlement s;
  ScopedContext scope = Context::WithCancel(Context::Background());
  const Context seen = scope;
  s.Watch(seen.OnDone([] {}), std::move(scope));
  EXPECT_FALSE(seen.Done());
  ASSERT_TRUE(s.Settle());
  EXPECT_TRUE(seen.Done());
}

// The watch itself may settle (a cancellation that ends the work), on the
// thread that ends its context, without waiting for itself.
TEST(SettlementTest, SettlingFromWithinTheWatchDoesNotDeadlock) {
  Settlement s;
  ScopedContext watched = Context::WithCancel(Context::Background());
  std::atomic<int> won{-1};
  s.Watch(watched.OnDone([&] { won = s.Settle() ? 1 : 0; }));
  std::atomic<bool> cancelled{false};
  ThreadGroup canceller;
  ASSERT_TRUE(canceller.Start([&] {
    watched.Cancel();
    cancelled = true;
  }));
  EXPECT_TRUE(testutil::WaitUntil([&] { return cancelled.load(); }, 5s));
  EXPECT_EQ(won.load(), 1);
  EXPECT_FALSE(s.Settle());
}

// A settlement elsewhere waits for a watch under way, which then finds the
// work settled.
TEST(SettlementTest, SettleWaitsForAWatchUnderWay) {
  Settlement s;
  ScopedContext watched = Context::WithCancel(Context::Background());
  ScopedContext release = Context::WithCancel(Context::Background());
  std::atomic<bool> in_watch{false}, watch_returned{false}, watch_won{false};
  s.Watch(watched.OnDone([&] {
    in_watch = true;
    release.Wait();
    watch_won = s.Settle();
    watch_returned = true;
  }));
  ThreadGroup threads;
  ASSERT_TRUE(threads.Start([&] { watched.Cancel(); }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return in_watch.load(); }, 5s));
  std::atomic<bool> settled{false}, returned_first{false};
  ASSERT_TRUE(threads.Start([&] {
    settled = s.Settle();
    returned_first = !watch_returned.load();
  }));
  std::this_thread::sleep_for(20ms);  // lets a wrong Settle return early
  release.Cancel();
  threads.Close();
  EXPECT_TRUE(settled.load());
  EXPECT_FALSE(returned_first.load());
  EXPECT_FALSE(watch_won.load());
}

}  // namespace
}  // namespace kelvor::base
