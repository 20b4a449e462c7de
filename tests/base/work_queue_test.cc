#include "base/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;
using Outcome = WorkQueue::Outcome;

// A clock that runs `speed` times faster than real time, and may change
// speed as it goes: the queue reads only the real length of a pause.
class FastTime final : public TimeSource {
 public:
  explicit FastTime(double speed) : speed_(speed) {}
  void SetSpeed(double speed) { speed_ = speed; }
  Clock::time_point Now() const override { return Clock::now(); }
  Clock::duration RealDuration(Clock::duration d) const override {
    return Clock::duration(static_cast<Clock::rep>(std::ceil(static_cast<double>(d.count()) / speed_.load())));
  }

 private:
  std::atomic<double> speed_;
};

// A gate the tasks of a test wait at until it opens (bounded, so that a
// failing test cannot hang).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the tasks of a test did, in order.
class Trace {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  size_t size() { return Items().size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

TEST(WorkQueueTest, RunsAtMostItsThreadsAtOnceAndEveryTaskInTheEnd) {
  WorkQueue q({3, 100});
  Gate gate;
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(q.Submit("", 1, WorkQueue::Once([&] {
                         int now = ++running;
                         int seen = most.load();
                         while (now > seen && !most.compare_exchange_weak(seen, now)) {
                         }
                         gate.Pass();
                         --running;
                         ++done;
                       })),
              Outcome::kQueued);
  }
  ASSERT_TRUE(WaitUntil([&] { return running.load() == 3; }, 5s));
  EXPECT_EQ(q.Threads(), 3u);
  EXPECT_EQ(q.Waiting(), 37u);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 40; }, 10s));
  EXPECT_EQ(most.load(), 3);
  EXPECT_LE(q.Threads(), 3u);
}

TEST(WorkQueueTest, ATaskThatFindsAnIdleThreadStartsNoOther) {
  WorkQueue q({8, 100});
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(q.Submit("", 0, WorkQueue::Once([&] { ++done; })), Outcome::kQueued);
    // The thread has parked before the next task comes (asked every
    // millisecond: it parks within a few).
    ASSERT_TRUE(WaitUntil([&] { return done.load() == i + 1 && q.Idle() == q.Threads(); }, 5s, 1ms));
  }
  EXPECT_EQ(q.Threads(), 1u);
}

TEST(WorkQueueTest, AWaitingKeyTakesItsDuplicatesButARunningOneDoesNot) {
  WorkQueue q({1, 100});
  Gate gate;
  Trace trace;
  auto task = [&](std::string name) {
    return WorkQueue::Once([&trace, &gate, name] {
      if (name == "blocker") gate.Pass();
      trace.Add(name);
    });
  };
  ASSERT_EQ(q.Submit("b", 0, task("blocker")), Outcome::kQueued);
  ASSERT_TRUE(WaitUntil([&] { return q.Waiting() == 0; }, 5s));  // running
  EXPECT_EQ(q.Submit("b", 0, task("b again")), Outcome::kQueued);
  EXPECT_EQ(q.Submit("k", 0, task("k")), Outcome::kQueued);
  EXPECT_EQ(q.Submit("k", 0, task("k dup")), Outcome::kCoalesced);
  EXPECT_EQ(q.Submit("b", 0, task("b dup")), Outcome::kCoalesced);
  EXPECT_EQ(q.Submit("", 0, task("no key 1")), Outcome::kQueued);
  EXPECT_EQ(q.Submit("", 0, task("no key 2")), Outcome::kQueued);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return trace.size() == 5; }, 5s));
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"blocker", "b again", "k", "no key 1", "no key 2"}));
}

TEST(WorkQueueTest, AFullQueueRefusesByLengthOrCost) {
  struct Case {
    std::string name;
    WorkQueue::Limits limits;
    std::vector<size_t> costs;  // of the tasks waiting behind the running one
    std::vector<Outcome> want;
  } cases[] = {
      {"length", {1, 2}, {1, 1, 1}, {Outcome::kQueued, Outcome::kQueued, Outcome::kFull}},
      {"cost", {1, 10, 100}, {60, 40, 1}, {Outcome::kQueued, Outcome::kQueued, Outcome::kFull}},
      {"one task over the cost bound alone", {1, 10, 100}, {500, 1}, {Outcome::kQueued, Outcome::kFull}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkQueue q(c.limits);
    Gate gate;
    ASSERT_EQ(q.Submit("", 0, WorkQueue::Once([&] { gate.Pass(); })), Outcome::kQueued);
    ASSERT_TRUE(WaitUntil([&] { return q.Waiting() == 0; }, 5s));
    for (size_t i = 0; i < c.costs.size(); ++i) {
      EXPECT_EQ(q.Submit("", c.costs[i], WorkQueue::Once([] {})), c.want[i]) << i;
    }
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return q.Waiting() == 0; }, 5s));
    // Room again once the waiting tasks have started.
    EXPECT_EQ(q.Submit("", c.costs.back(), WorkQueue::Once([] {})), Outcome::kQueued);
  }
}

TEST(WorkQueueTest, AStepThatPausesLetsOtherTasksRunOnItsThread) {
  // The first pause lasts 75 ms, room for the test's tasks to come while
  // it runs; the second, once they have run, 1 ms.
  FastTime fast(2);
  WorkQueue q({1, 100}, fast);
  Trace trace;
  auto steps = std::make_shared<int>(0);
  ASSERT_EQ(q.Submit("seq", 0,
                     [&trace, steps]() -> std::optional<std::chrono::milliseconds> {
                       trace.Add("step " + std::to_string(++*steps));
                       if (*steps < 3) return 150ms;
                       return std::nullopt;
                     }),
            Outcome::kQueued);
  ASSERT_TRUE(WaitUntil([&] { return trace.size() == 1; }, 5s));
  // Between its steps the sequence still waits under its key.
  EXPECT_EQ(q.Submit("seq", 0, WorkQueue::Once([&] { trace.Add("dup"); })), Outcome::kCoalesced);
  EXPECT_EQ(q.Submit("other", 0, WorkQueue::Once([&] { trace.Add("other"); })), Outcome::kQueued);
  ASSERT_TRUE(WaitUntil([&] { return trace.size() >= 2; }, 5s));
  fast.SetSpeed(150);
  ASSERT_TRUE(WaitUntil([&] { return trace.size() == 4; }, 5s));
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"step 1", "other", "step 2", "step 3"}));
  EXPECT_EQ(q.Threads(), 1u);
  // Done: its key is free again.
  EXPECT_EQ(q.Submit("seq", 0, WorkQueue::Once([&] { trace.Add("seq again"); })), Outcome::kQueued);
  EXPECT_TRUE(WaitUntil([&] { return trace.size() == 5; }, 5s));
}

TEST(WorkQueueTest, SubmitWaitWaitsForRoomOrItsContext) {
  WorkQueue q({1, 1});
  Gate gate;
  ASSERT_EQ(q.Submit("", 0, WorkQueue::Once([&] { gate.Pass(); })), Outcome::kQueued);
  ASSERT_TRUE(WaitUntil([&] { return q.Waiting() == 0; }, 5s));
  ASSERT_EQ(q.Submit("", 0, WorkQueue::Once([] {})), Outcome::kQueued);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> outcome{-1};
  std::thread waiter([&, ctx = ctx] { outcome = static_cast<int>(q.SubmitWait(ctx, "", 0, WorkQueue::Once([] {}))); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(outcome.load(), -1) << "it did not wait for room";
  cancel();
  waiter.join();
  EXPECT_EQ(outcome.load(), static_cast<int>(Outcome::kFull));

  std::atomic<bool> ran{false};
  std::thread second([&] {
    outcome = static_cast<int>(q.SubmitWait(Context::Background(), "", 0, WorkQueue::Once([&] { ran = true; })));
  });
  gate.Open();
  second.join();
  EXPECT_EQ(outcome.load(), static_cast<int>(Outcome::kQueued));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, 5s));
}

TEST(WorkQueueTest, StopDropsWaitingTasksJoinsItsThreadsAndRefusesMore) {
  auto q = std::make_unique<WorkQueue>(WorkQueue::Limits{2, 100});
  Gate gate;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(q->Submit("", 0, WorkQueue::Once([&] {
                          ++started;
                          gate.Pass();
                          ++finished;
                        })),
              Outcome::kQueued);
  }
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }, 5s));
  std::thread stopper([&] { q->Stop(); });
  // Stop has dropped the waiting tasks and waits for the running ones.
  ASSERT_TRUE(WaitUntil([&] { return q->Waiting() == 0; }, 5s, 1ms));
  gate.Open();
  stopper.join();
  // Stop returned only after the running tasks did; the waiting ones never ran.
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(q->Threads(), 0u);
  EXPECT_EQ(q->Submit("", 0, WorkQueue::Once([&] { ++started; })), Outcome::kStopped);
  q.reset();
  EXPECT_EQ(started.load(), 2);
}

// The task that lets go of the last reference to the queue's owner stops
// the queue from one of its own threads: that thread is detached, not
// joined by itself.
TEST(WorkQueueTest, AQueueDestroyedByItsOwnTaskDoesNotWaitForIt) {
  auto q = std::make_shared<WorkQueue>(WorkQueue::Limits{1, 10});
  std::weak_ptr<WorkQueue> gone = q;
  std::atomic<bool> after{false};
  auto holder = std::make_shared<std::shared_ptr<WorkQueue>>(q);
  q.reset();
  ASSERT_EQ((*holder)->Submit("", 0, WorkQueue::Once([holder, &after] {
                                holder->reset();  // the queue's destructor runs here, on its own thread
                                after = true;
                              })),
            Outcome::kQueued);
  holder.reset();
  EXPECT_TRUE(WaitUntil([&] { return gone.expired() && after.load(); }, 5s));
}

}  // namespace
}  // namespace kelvor::base
