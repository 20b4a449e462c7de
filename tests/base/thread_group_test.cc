#include "base/thread_group.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "base/context.h"
#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

// Close and Wait both block until every thread has returned; only Close
// refuses new threads afterwards.
TEST(ThreadGroupTest, CloseAndWaitJoinEveryThreadButOnlyCloseRefusesNewOnes) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "Close" : "Wait");
    auto [ctx, release] = Context::WithCancel(Context::Background());
    std::atomic<int> finished{0};
    ThreadGroup group;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(group.Start([&, ctx = ctx] {
        ctx.Wait();
        finished++;
      }));
    }
    EXPECT_EQ(group.Size(), 4u);
    std::atomic<bool> ended{false};
    ThreadGroup ender;
    ASSERT_TRUE(ender.Start([&] {
      if (close) {
        group.Close();
      } else {
        group.Wait();
      }
      ended = true;
    }));
    ASSERT_FALSE(ctx.WaitFor(50ms));
    EXPECT_FALSE(ended.load());
    release();
    ender.Close();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(group.Size(), 0u);
    std::atomic<bool> later{false};
    EXPECT_EQ(group.Start([&] { later = true; }), !close);
    group.Close();  // after Close: nothing to do
    EXPECT_EQ(later.load(), !close);
  }
}

// WaitFor gives up at its bound while a thread runs, and joins them once
// they have returned; a thread of the group does not wait for itself.
TEST(ThreadGroupTest, WaitForIsBoundedAndSkipsTheCallingThread) {
  auto [ctx, release] = Context::WithCancel(Context::Background());
  ThreadGroup group;
  std::atomic<bool> inner{false};
  ASSERT_TRUE(group.Start([&, ctx = ctx] {
    ctx.Wait();
    inner = group.WaitFor(0ms);
  }));
  EXPECT_FALSE(group.WaitFor(20ms));
  EXPECT_EQ(group.Size(), 1u);
  release();
  EXPECT_TRUE(group.WaitFor(5s));
  EXPECT_TRUE(inner.load());
  EXPECT_EQ(group.Size(), 0u);
}

TEST(ThreadGroupTest, ThreadsThatReturnedAreJoinedAsNewOnesStart) {
  ThreadGroup group;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(group.Start([&] { ran = true; }));
    ASSERT_TRUE(testutil::WaitUntil([&] { return ran.load(); }, 5s));
  }
  // Each start joined the members before it that had returned: the group
  // does not grow with the number of threads it ever ran.
  EXPECT_LE(group.Size(), 2u);
}

// A thread whose work closes its own group (it let go of the group's
// owner) is not waited for, and the group's other threads still are.
TEST(ThreadGroupTest, AThreadThatClosesItsOwnGroupIsLetGo) {
  auto group = std::make_shared<ThreadGroup>();
  std::atomic<bool> other_done{false};
  auto [ctx, release] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(group->Start([&, ctx = ctx] {
    ctx.Wait();
    other_done = true;
  }));
  std::atomic<bool> closed{false};
  ASSERT_TRUE(group->Start([&, g = group.get(), release = release] {
    release();
    g->Close();
    closed = true;
  }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return closed.load(); }, 5s));
  EXPECT_TRUE(other_done.load());
  EXPECT_FALSE(group->Start([] {}));
}

// A thread of the group that waits for the group does not wait for itself.
TEST(ThreadGroupTest, AThreadThatWaitsForItsOwnGroupSkipsItself) {
  ThreadGroup group;
  std::atomic<bool> inner{false};
  ASSERT_TRUE(group.Start([&] {
    group.Wait();
    inner = true;
  }));
  group.Wait();
  EXPECT_TRUE(inner.load());
  EXPECT_EQ(group.Size(), 0u);
}

}  // namespace
}  // namespace kelvor::base
