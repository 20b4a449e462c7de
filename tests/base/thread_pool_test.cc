#include "base/thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;

constexpr auto kLimit = 10s;  // bound of every wait below
constexpr auto kLongIdle = std::chrono::hours(1);

// A counter that tasks raise and the test waits on, and a gate that holds
// tasks until the test opens it. Every wait is bounded.
class Board {
 public:
  void Arrive() {
    std::lock_guard lock(mu_);
    ++arrived_;
    cv_.notify_all();
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return arrived_ >= n; });
  }
  // Blocks the calling task until Open; false when the bound passed first.
  bool Hold() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(ThreadPoolTest, EveryBlockingTaskGetsAThreadOfItsOwn) {
  // Each task waits until all of them run at once: with any cap below their
  // number the later ones would never start and the wait would fail.
  constexpr int kTasks = 64;
  ThreadPool pool({.idle_time = kLongIdle});
  Board board;
  std::atomic<int> held{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      board.Arrive();
      if (board.Hold()) held.fetch_add(1);
    });
  }
  ASSERT_TRUE(board.WaitArrived(kTasks));
  EXPECT_EQ(pool.Threads(), size_t{kTasks});
  board.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.IdleThreads() == size_t{kTasks}; }, kLimit));
  EXPECT_EQ(held.load(), kTasks);
}

TEST(ThreadPoolTest, IdleWorkersAreReused) {
  ThreadPool pool({.idle_time = kLongIdle});
  std::mutex mu;
  std::set<std::thread::id> ids;
  auto record = [&] {
    std::lock_guard lock(mu);
    ids.insert(std::this_thread::get_id());
  };
  for (int round = 0; round < 20; ++round) {
    pool.Post(record);
    ASSERT_TRUE(WaitUntil([&] { return pool.IdleThreads() == 1; }, kLimit)) << "round " << round;
  }
  EXPECT_EQ(pool.Threads(), 1u);
  std::lock_guard lock(mu);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u) << "a task ran on the posting thread";
}

TEST(ThreadPoolTest, IdleWorkersExitAfterTheIdleTime) {
  // A burst grows the pool; once idle it shrinks to nothing, and then grows
  // again for the next task.
  ThreadPool pool({.idle_time = 1ms});
  Board board;
  for (int i = 0; i < 8; ++i)
    pool.Post([&] {
      board.Arrive();
      board.Hold();
    });
  ASSERT_TRUE(board.WaitArrived(8));
  EXPECT_EQ(pool.Threads(), 8u);
  board.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.Threads() == 0; }, kLimit));
  EXPECT_EQ(pool.IdleThreads(), 0u);
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, kLimit));
}

TEST(ThreadPoolTest, TasksPostedDuringShutdownStillRun) {
  Board board;
  std::atomic<int> done{0};
  {
    ThreadPool pool({.idle_time = kLongIdle});
    pool.Post([&] {
      board.Arrive();
      board.Hold();
      done.fetch_add(1);
    });
    pool.Post([] {});
    ASSERT_TRUE(WaitUntil([&] { return pool.IdleThreads() == 1; }, kLimit));
    ASSERT_TRUE(board.WaitArrived(1));
    pool.Close();
    // The idle worker leaves at once; the busy one stays with its task.
    ASSERT_TRUE(WaitUntil([&] { return pool.Threads() == 1; }, kLimit));
    // Posted after Close: runs all the same, on a thread that does not stay.
    pool.Post([&] {
      board.Arrive();
      done.fetch_add(1);
    });
    ASSERT_TRUE(board.WaitArrived(2));
    EXPECT_EQ(pool.IdleThreads(), 0u);
    board.Open();
    // The destructor waits for the held task.
  }
  EXPECT_EQ(done.load(), 2);
}

TEST(ThreadPoolTest, AThrowingTaskEndsOnlyItself) {
  ThreadPool pool({.idle_time = kLongIdle});
  pool.Post([] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(WaitUntil([&] { return pool.IdleThreads() == 1; }, kLimit));
  std::atomic<bool> ran{false};
  EXPECT_TRUE(pool.TryPost([&] { ran = true; }));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, kLimit));
  EXPECT_EQ(pool.Threads(), 1u);
}

}  // namespace
}  // namespace kelvor::base
