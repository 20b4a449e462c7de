// The contract TaskGroup and ThreadGroup share: an owner starts work in the
// group, Wait and Close wait until all of it has returned, Close refuses
// more, and work of the group that waits for or closes its own group (or
// ends its owner) does not wait for itself. What only one of them does is
// tested beside it (task_group_test.cc, thread_group_test.cc).
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/task_group.h"
#include "base/thread_group.h"
#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

// How each group starts work and counts what it holds.
template <class Group>
struct Contract;

template <>
struct Contract<TaskGroup> {
  using StartFn = bool (TaskGroup::*)(std::function<void()>);
  // Each way to start a task, the plain one first; all refuse once closed.
  static constexpr std::array<StartFn, 2> kStarts{&TaskGroup::TryStart, &TaskGroup::Start};
  static size_t Count(const TaskGroup& g) { return g.Running(); }
};

template <>
struct Contract<ThreadGroup> {
  using StartFn = bool (ThreadGroup::*)(std::function<void()>);
  static constexpr std::array<StartFn, 1> kStarts{&ThreadGroup::Start};
  static size_t Count(const ThreadGroup& g) { return g.Size(); }
};

template <class Group>
class GroupContractTest : public testing::Test {
 protected:
  static bool Start(Group& g, std::function<void()> fn) { return (g.*Contract<Group>::kStarts[0])(std::move(fn)); }
  static size_t Count(const Group& g) { return Contract<Group>::Count(g); }
};

struct GroupName {
  template <class Group>
  static std::string GetName(int) {
    return std::is_same_v<Group, TaskGroup> ? "TaskGroup" : "ThreadGroup";
  }
};

using Groups = testing::Types<TaskGroup, ThreadGroup>;
TYPED_TEST_SUITE(GroupContractTest, Groups, GroupName);

// Close and Wait both block until all the group's work has returned; only
// Close refuses new work afterwards, and WaitFor gives up at its bound.
TYPED_TEST(GroupContractTest, CloseAndWaitWaitForAllWorkButOnlyCloseRefusesMore) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "Close" : "Wait");
    auto [ctx, release] = Context::WithCancel(Context::Background());
    std::atomic<int> finished{0};
    TypeParam group;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(this->Start(group, [&, ctx = ctx] {
        ctx.Wait();
        finished++;
      }));
    }
    EXPECT_EQ(this->Count(group), 4u);
    EXPECT_FALSE(group.WaitFor(20ms));
    std::atomic<bool> ended{false};
    std::thread ender([&] {
      if (close) {
        group.Close();
      } else {
        group.Wait();
      }
      ended = true;
    });
    ASSERT_FALSE(ctx.WaitFor(50ms));
    EXPECT_FALSE(ended.load());
    release();
    ender.join();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(this->Count(group), 0u);
    EXPECT_TRUE(group.WaitFor(0ms));
    std::atomic<int> later{0};
    for (const auto start : Contract<TypeParam>::kStarts) {
      EXPECT_EQ((group.*start)([&] { later++; }), !close);
    }
    group.Close();  // after Close: nothing to do
    EXPECT_EQ(later.load(), close ? 0 : static_cast<int>(Contract<TypeParam>::kStarts.size()));
  }
}

// WaitFor gives up at its bound while work runs, and is true once it has
// returned; work of the group that calls it does not wait for itself.
TYPED_TEST(GroupContractTest, WaitForIsBoundedAndSkipsTheCaller) {
  auto [ctx, release] = Context::WithCancel(Context::Background());
  TypeParam group;
  std::atomic<bool> inner{false};
  ASSERT_TRUE(this->Start(group, [&, ctx = ctx] {
    ctx.Wait();
    inner = group.WaitFor(0ms);
  }));
  EXPECT_FALSE(group.WaitFor(20ms));
  EXPECT_EQ(this->Count(group), 1u);
  release();
  EXPECT_TRUE(group.WaitFor(5s));
  EXPECT_TRUE(inner.load());
  EXPECT_EQ(this->Count(group), 0u);
}

// Work that closes or waits for its own group does not wait for itself.
TYPED_TEST(GroupContractTest, WorkThatWaitsForItsOwnGroupSkipsItself) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "Close" : "Wait");
    TypeParam group;
    std::atomic<bool> inner{false};
    ASSERT_TRUE(this->Start(group, [&] {
      if (close) {
        group.Close();
      } else {
        group.Wait();
      }
      inner = true;
    }));
    group.Wait();
    EXPECT_TRUE(inner.load());
    EXPECT_EQ(this->Count(group), 0u);
  }
}

// Work that closes its own group (it let go of the group's owner) is let
// go, the group's other work is still waited for, and no more is started.
TYPED_TEST(GroupContractTest, WorkThatClosesItsOwnGroupIsLetGo) {
  auto group = std::make_shared<TypeParam>();
  std::atomic<bool> other_done{false};
  auto [ctx, release] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(this->Start(*group, [&, ctx = ctx] {
    ctx.Wait();
    other_done = true;
  }));
  std::atomic<bool> closed{false};
  ASSERT_TRUE(this->Start(*group, [&, g = group.get(), release = release] {
    release();
    g->Close();
    closed = true;
  }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return closed.load(); }, 5s));
  EXPECT_TRUE(other_done.load());
  for (const auto start : Contract<TypeParam>::kStarts) EXPECT_FALSE(((*group).*start)([] {}));
}

// The owner of a group whose last reference work of the group lets go ends
// within that work: closing its group there neither waits for the work
// itself nor lets go of the group's other work.
TYPED_TEST(GroupContractTest, WorkThatEndsItsGroupsOwnerIsLetGo) {
  struct Owner {
    std::atomic<bool>* other_done;
    std::atomic<bool>* gone;
    TypeParam group;
    ~Owner() {
      group.Close();
      EXPECT_TRUE(other_done->load());
      *gone = true;
    }
  };
  std::atomic<bool> other_done{false};
  std::atomic<bool> owner_gone{false};
  auto owner = std::make_shared<Owner>();
  owner->other_done = &other_done;
  owner->gone = &owner_gone;
  auto [other_ctx, release_other] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(this->Start(owner->group, [&, ctx = other_ctx] {
    ctx.Wait();
    other_done = true;
  }));
  // The work returns only once the test has let go of the owner, so that
  // the work's end is the owner's.
  auto [dropped_ctx, dropped] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(this->Start(owner->group, [owner, ctx = dropped_ctx, release = release_other] {
    ctx.Wait();
    release();
  }));
  owner.reset();
  dropped();
  ASSERT_TRUE(testutil::WaitUntil([&] { return owner_gone.load(); }, 5s));
  EXPECT_TRUE(other_done.load());
}

}  // namespace
}  // namespace kelvor::base
