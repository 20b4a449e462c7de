#include "base/task_group.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/thread_pool.h"
#include "testutil/as_user.h"
#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

// Close and Wait both block until every task has returned; only Close
// refuses new tasks afterwards, and WaitFor gives up at its bound.
TEST(TaskGroupTest, CloseAndWaitWaitForEveryTaskButOnlyCloseRefusesNewOnes) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "Close" : "Wait");
    auto [ctx, release] = Context::WithCancel(Context::Background());
    std::atomic<int> finished{0};
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(group.TryStart([&, ctx = ctx] {
        ctx.Wait();
        finished++;
      }));
    }
    EXPECT_EQ(group.Running(), 4u);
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
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(group.Running(), 0u);
    EXPECT_TRUE(group.WaitFor(0ms));
    std::atomic<bool> later{false};
    EXPECT_EQ(group.TryStart([&] { later = true; }), !close);
    EXPECT_EQ(group.Start([&] { later = true; }), !close);
    group.Close();
    EXPECT_EQ(later.load(), !close);
  }
}

// The tasks run on the pool's warm threads: one after another, they take
// the same idle worker, with no thread started per task.
TEST(TaskGroupTest, TasksRunOnTheWarmThreadsOfThePool) {
  ThreadPool pool(ThreadPoolOptions{10s});
  TaskGroup group(pool);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    std::thread::id id;
    ASSERT_TRUE(group.TryStart([&] { id = std::this_thread::get_id(); }));
    group.Wait();
    ASSERT_TRUE(testutil::WaitUntil([&] { return pool.IdleThreads() == 1; }, 5s));
    threads.insert(id);
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(pool.Threads(), 1u);
}

// The owner of a group whose last reference a task of the group lets go
// ends within that task: closing its group there neither waits for the
// task itself nor lets go of the group's other tasks.
TEST(TaskGroupTest, ATaskThatEndsItsGroupsOwnerIsLetGo) {
  struct Owner {
    std::atomic<bool>* other_done;
    std::atomic<bool>* gone;
    TaskGroup group;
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
  ASSERT_TRUE(owner->group.TryStart([&, ctx = other_ctx] {
    ctx.Wait();
    other_done = true;
  }));
  // The task returns only once the test has let go of the owner, so that
  // the task's end is the owner's.
  auto [dropped_ctx, dropped] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(owner->group.TryStart([owner, ctx = dropped_ctx, release = release_other] {
    ctx.Wait();
    release();
  }));
  owner.reset();
  dropped();
  ASSERT_TRUE(testutil::WaitUntil([&] { return owner_gone.load(); }, 5s));
  EXPECT_TRUE(other_done.load());
}

// A task that closes or waits for its own group does not wait for itself.
TEST(TaskGroupTest, ATaskThatWaitsForItsOwnGroupSkipsItself) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "Close" : "Wait");
    TaskGroup group;
    std::atomic<bool> inner{false};
    ASSERT_TRUE(group.TryStart([&] {
      if (close) {
        group.Close();
      } else {
        group.Wait();
      }
      inner = true;
    }));
    group.Wait();
    EXPECT_TRUE(inner.load());
    EXPECT_EQ(group.Running(), 0u);
  }
}

// With no thread to be had, TryStart refuses without running the task and
// Start runs it inline; the group counts neither afterwards. Run as a user
// of its own whose task limit leaves no thread to start.
TEST(TaskGroupTest, AtTheThreadLimitTryStartRefusesAndStartRunsInline) {
  const testutil::AsUserOutcome out = testutil::RunAsUser(testutil::UnmappedUid(), 65534, [] {
    rlimit lim{};
    if (getrlimit(RLIMIT_NPROC, &lim) != 0) return std::string("getrlimit failed");
    lim.rlim_cur = 1;  // this process, the user's only task
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) return std::string("setrlimit failed");
    // A pool of its own: the shared one was copied from the parent by fork.
    ThreadPool pool;
    TaskGroup group(pool);
    bool ran = false;
    if (group.TryStart([&] { ran = true; })) return std::string("TryStart started a thread at the limit");
    if (ran) return std::string("TryStart ran the refused task");
    std::thread::id where;
    if (!group.Start([&] { where = std::this_thread::get_id(); })) return std::string("Start refused");
    if (where != std::this_thread::get_id()) return std::string("Start did not run the task inline");
    if (group.Running() != 0) return std::string("the group still counts a task");
    group.Close();
    return std::string("ok");
  });
  if (!out.skip.empty()) GTEST_SKIP() << out.skip;
  EXPECT_TRUE(out.exited);
  EXPECT_EQ(out.out, "ok");
}

}  // namespace
}  // namespace kelvor::base
