#include "base/slice_scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

// A job of `slices` slices that may run up to `parallel` at once; each
// slice notes its job's number and the threads that ran it.
class CountingJob : public SliceJob {
 public:
  struct Log {
    Mutex mu;
    std::vector<int> order GUARDED_BY(mu);
    std::set<std::thread::id> threads GUARDED_BY(mu);
    int finished GUARDED_BY(mu) = 0;
  };

  CountingJob(int id, int slices, size_t parallel, Log& log) : id_(id), left_(slices), parallel_(parallel), log_(log) {}

  size_t Wanted() const override {
    const int left = left_.load();
    return left > 0 ? std::min(static_cast<size_t>(left), parallel_) : 0;
  }
  bool Done() const override { return left_.load() <= 0; }
  void RunSlice() override {
    if (left_.fetch_sub(1) <= 0) ADD_FAILURE() << "job " << id_ << " ran past its slices";
    std::this_thread::sleep_for(100us);
    MutexLock lock(log_.mu);
    log_.order.push_back(id_);
    log_.threads.insert(std::this_thread::get_id());
  }
  void Finish() override {
    EXPECT_TRUE(Done());
    MutexLock lock(log_.mu);
    log_.finished++;
  }

 private:
  const int id_;
  std::atomic<int> left_;
  const size_t parallel_;
  Log& log_;
};

// Many jobs run on the scheduler's few threads, each finished once, and
// they take turns: no job runs all its slices while another waits.
TEST(SliceSchedulerTest, ManyJobsShareFewThreadsInTurn) {
  CountingJob::Log log;
  constexpr int kJobs = 40, kSlices = 40;
  {
    SliceScheduler scheduler(3);
    EXPECT_EQ(scheduler.Threads(), 0u);  // none before the first job
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(scheduler.Add(std::make_shared<CountingJob>(i, kSlices, 8, log)));
    }
    EXPECT_EQ(scheduler.Threads(), 3u);
    EXPECT_TRUE(testutil::WaitUntil([&] { return scheduler.Jobs() == 0; }, 20s));
    scheduler.Close();
    EXPECT_FALSE(scheduler.Add(std::make_shared<CountingJob>(kJobs, 1, 1, log)));
  }
  MutexLock lock(log.mu);
  EXPECT_EQ(log.finished, kJobs);
  EXPECT_LE(log.threads.size(), 3u);
  ASSERT_EQ(log.order.size(), static_cast<size_t>(kJobs * kSlices));
  // By the time the first job has had all its slices, every job has had
  // most of its own (the first ones may run a few while the rest are added).
  std::vector<int> ran(kJobs, 0);
  for (int id : log.order) {
    if (++ran[id] == kSlices) break;
  }
  for (int i = 0; i < kJobs; ++i) EXPECT_GE(ran[i], kSlices - 10) << "job " << i;
}

// A job alone gets as many threads as it wants, up to the scheduler's.
TEST(SliceSchedulerTest, OneJobUsesEveryThreadItWants) {
  CountingJob::Log log;
  SliceScheduler scheduler(4);
  ASSERT_TRUE(scheduler.Add(std::make_shared<CountingJob>(0, 400, 4, log)));
  EXPECT_TRUE(testutil::WaitUntil([&] { return scheduler.Jobs() == 0; }, 20s));
  scheduler.Close();
  MutexLock lock(log.mu);
  EXPECT_EQ(log.finished, 1);
  EXPECT_GT(log.threads.size(), 1u);
}

// A job that wants nothing until told sleeps without a slice; Notify wakes
// it, and Close waits for its end.
TEST(SliceSchedulerTest, WaitingJobRunsAfterNotifyAndCloseWaitsForIt) {
  struct Gate : SliceJob {
    std::atomic<bool> open{false}, ran{false}, finished{false};
    size_t Wanted() const override { return open.load() && !ran.load() ? 1 : 0; }
    bool Done() const override { return ran.load(); }
    void RunSlice() override { ran = true; }
    void Finish() override { finished = true; }
  };
  auto gate = std::make_shared<Gate>();
  SliceScheduler scheduler(2);
  ASSERT_TRUE(scheduler.Add(gate));
  std::this_thread::sleep_for(20ms);  // a worker that looked finds nothing to do
  EXPECT_FALSE(gate->ran.load());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    scheduler.Close();
    closed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed.load());  // the job has not ended
  gate->open = true;
  scheduler.Notify();
  closer.join();
  EXPECT_TRUE(gate->finished.load());
}

}  // namespace
}  // namespace kelvor::base
