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

TEST(ThreadGroupTest, CloseWaitsForEveryThreadAndRefusesNewOnes) {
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
  // Close blocks until the threads return, which they do once released.
  std::atomic<bool> closed{false};
  ThreadGroup closer;
  ASSERT_TRUE(closer.Start([&] {
    group.Close();
    closed = true;
  }));
  ASSERT_FALSE(ctx.WaitFor(50ms));
  EXPECT_FALSE(closed.load());
  release();
  closer.Close();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(group.Size(), 0u);
  EXPECT_FALSE(group.Start([] {}));
  group.Close();  // again: nothing to do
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
  ASSERT_TRUE(group->Start([&, g = group.get()] {
    release();
    g->Close();
    closed = true;
  }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return closed.load(); }, 5s));
  EXPECT_TRUE(other_done.load());
  EXPECT_FALSE(group->Start([] {}));
}

TEST(ThreadGroupTest, WaitJoinsEveryThreadAndLeavesTheGroupOpen) {
  auto [ctx, release] = Context::WithCancel(Context::Background());
  std::atomic<int> finished{0};
  ThreadGroup group;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Start([&, ctx = ctx] {
      ctx.Wait();
      finished++;
    }));
  }
  std::atomic<bool> waited{false};
  ThreadGroup waiter;
  ASSERT_TRUE(waiter.Start([&] {
    group.Wait();
    waited = true;
  }));
  ASSERT_FALSE(ctx.WaitFor(50ms));
  EXPECT_FALSE(waited.load());
  release();
  waiter.Close();
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(group.Size(), 0u);
  // Still open, and a thread of the group that waits does not wait for
  // itself.
  std::atomic<bool> inner{false};
  ASSERT_TRUE(group.Start([&] {
    group.Wait();
    inner = true;
  }));
  group.Wait();
  EXPECT_TRUE(inner.load());
}

}  // namespace
}  // namespace kelvor::base
