// What only TaskGroup does; the contract it shares with ThreadGroup is
// tested in group_contract_test.cc.
#include "base/task_group.h"

#include <sys/resource.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread_pool.h"
#include "testutil/as_user.h"
#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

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
