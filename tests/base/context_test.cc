/*
 * Tests for base::Context and ScopedContext. A cancel reaches every descendant of a context, value
 * contexts included, but never its parent. A context's deadline is the earlier of its own and its
 * parent's, and whichever reason ends it first is kept. Values are found by type, nearest context
 * first. OnDone callbacks run once, or inline when the context has already ended, and
 * Registration::Reset waits for a callback that is running. A ScopedContext cancels on every way
 * out of its scope; moving hands that duty on, while Release or decomposition gives it up.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

// Generous bound for anything that should happen "at once".
constexpr auto kPrompt = 10s;

// Background has no deadline and no canceler, so WaitFor runs out and returns false, and a
// registered callback never runs; a default-constructed Context is not Done either.
TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(5ms));
  EXPECT_FALSE(Context().Done());
  bool ran = false;
  Context::Registration reg = bg.OnDone([&] { ran = true; });
  reg.Reset();
  EXPECT_FALSE(ran);
}

// Once ended, WaitFor(0s) answers true at once and Wait returns without blocking; the error has
// kind kCanceled and reads "context canceled".
TEST(ContextTest, CancelEndsContextWithCanceledError) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  cancel();
  cancel();  // a second call is harmless
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().text(), "context canceled");
  EXPECT_TRUE(ctx.Err().Is(ErrKind::kCanceled));
  EXPECT_TRUE(ctx.WaitFor(0s));
  ctx.Wait();
}

// Cancelling the middle context ends its value context and its timed grandchild, whose hour-long
// timeout is far off, so its reason is the cancel; root and sibling run on until cancel_root.
TEST(ContextTest, ParentCancelReachesEveryDescendantButNotTheOtherWay) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(root);
  Context valued = child.WithValue(std::string("v"));
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(valued, 1h);
  auto [sibling, cancel_sibling] = Context::WithCancel(root);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().text(), "context canceled");
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_root();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err().text(), "context canceled");
}

// A child made from a parent that has already ended starts ended with the parent's reason, even
// though its own timeout is an hour.
TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().text(), "context canceled");
}

TEST(ContextTest, DeadlineEndsContextWithDeadlineExceeded) {
  auto start = Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(kPrompt));
  // The lower bound checks that the deadline did not fire before its 30ms.
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().Is(ErrKind::kDeadlineExceeded));
  cancel();  // cancelling afterwards keeps the first reason
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
}

// A deadline one second in the past ends the context as it is created, with no timer wait.
TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
}

// The parent ends at near, now plus 60ms. later's own hour is later, so it reports near; sooner's
// near minus 30ms is earlier, so it keeps its own; a value context reports its parent's deadline.
TEST(ContextTest, DeadlineIsTheEarlierOfOwnAndParents) {
  auto near = Clock::now() + 60ms;
  auto [parent, cancel_parent] = Context::WithDeadline(Context::Background(), near);
  auto [later, cancel_later] = Context::WithTimeout(parent, 1h);
  auto [plain, cancel_plain] = Context::WithCancel(parent);
  auto [sooner, cancel_sooner] = Context::WithDeadline(parent, near - 30ms);
  EXPECT_EQ(later.Deadline(), near);
  EXPECT_EQ(plain.Deadline(), near);
  EXPECT_EQ(sooner.Deadline(), near - 30ms);
  EXPECT_EQ(parent.WithValue(1).Deadline(), near);

  EXPECT_TRUE(later.WaitFor(kPrompt));
  EXPECT_EQ(later.Err().text(), "context deadline exceeded");
  EXPECT_EQ(plain.Err().text(), "context deadline exceeded");
}

// The cancel comes before the 100ms deadline; after sleeping past that deadline, the reason is
// still the cancel, because the timer does not overwrite it.
TEST(ContextTest, CancelledTimedContextKeepsCanceledReason) {
  // The deadline leaves room for a slow machine to cancel before it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  cancel();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ctx.Err().text(), "context canceled");
}

TEST(ContextTest, ManyDeadlinesFireInTheirOrder) {
  // Deadlines from one base, so that a slow creation cannot reorder them; the
  // last one created has the earliest.
  const Clock::time_point base = Clock::now() + 300ms;
  std::mutex mu;
  std::vector<int> fired;
  std::vector<ScopedContext> ctxs;
  std::vector<Context::Registration> regs;
  // i counts down, so the context with base plus 100ms is created first and base plus 10ms last;
  // the expected order 1 to 10 shows that deadlines fire in deadline order, not in creation order.
  for (int i = 10; i >= 1; i--) {
    ctxs.push_back(Context::WithDeadline(Context::Background(), base + i * 10ms));
    regs.push_back(ctxs.back().OnDone([&, i] {
      std::lock_guard<std::mutex> lk(mu);
      fired.push_back(i);
    }));
  }
  for (const ScopedContext& ctx : ctxs) EXPECT_TRUE(ctx.WaitFor(kPrompt));
  for (const ScopedContext& ctx : ctxs) EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  // A context's callbacks run just after its waiters are woken.
  testutil::WaitUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return fired.size() == ctxs.size();
  }, kPrompt, 1ms);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// A type of its own, so that the test can show Value<T> is looked up by type.
struct RequestId {
  std::string id;
};

// inner's RequestId "inner" shadows the "outer" on base. child, which has none of its own, finds
// "outer" through the cancel context, and 42 is found the same way. A type never stored gives
// nullptr.
TEST(ContextTest, ValuesAreFoundByTypeNearestFirst) {
  Context base = Context::Background().WithValue(RequestId{"outer"}).WithValue(42);
  auto [child, cancel] = Context::WithCancel(base);
  Context inner = child.WithValue(RequestId{"inner"});

  ASSERT_NE(inner.Value<RequestId>(), nullptr);
  EXPECT_EQ(inner.Value<RequestId>()->id, "inner");
  EXPECT_EQ(child.Value<RequestId>()->id, "outer");
  ASSERT_NE(inner.Value<int>(), nullptr);
  EXPECT_EQ(*inner.Value<int>(), 42);
  EXPECT_EQ(inner.Value<double>(), nullptr);
  EXPECT_EQ(Context::Background().Value<int>(), nullptr);

  cancel();
  EXPECT_TRUE(inner.Done());  // a value context shares its parent's end
  EXPECT_EQ(inner.Value<RequestId>()->id, "inner");
}

// b is reset before the cancel, so it never runs. a and c run in the order they were registered,
// once only despite the second cancel. A callback registered on an ended context runs before
// OnDone returns.
TEST(ContextTest, OnDoneRunsOnceAndInlineWhenAlreadyEnded) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<int> order;
  Context::Registration a = ctx.OnDone([&] { order.push_back(1); });
  Context::Registration b = ctx.OnDone([&] { order.push_back(2); });
  Context::Registration c = ctx.OnDone([&] { order.push_back(3); });
  b.Reset();
  cancel();
  cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));

  bool inline_ran = false;
  Context::Registration late = ctx.OnDone([&] { inline_ran = true; });
  EXPECT_TRUE(inline_ran);
}

// Destroying a Registration unregisters its callback, including one moved into another
// Registration, so only kept's 10 is counted and runs is 10, not 11.
TEST(ContextTest, RegistrationDestroyedBeforeEndNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  {
    Context::Registration reg = ctx.OnDone([&] { runs++; });
    Context::Registration moved = std::move(reg);
  }
  Context::Registration kept = ctx.OnDone([&] { runs += 10; });
  cancel();
  EXPECT_EQ(runs.load(), 10);
}

// The callback sleeps 100ms on the canceller thread. A Reset made once it has started must block
// until it finishes, so that state the callback touches can be freed after Reset returns.
TEST(ContextTest, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  Context::Registration reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  // The lambda takes its own copy of the CancelFunc.
  std::thread canceller([&, cancel = cancel] { cancel(); });
  testutil::WaitUntil([&] { return started.load(); }, kPrompt, 1ms);
  ASSERT_TRUE(started);
  reg.Reset();
  EXPECT_TRUE(finished) << "Reset returned while the callback was still running";
  canceller.join();
}

// Calling Reset from inside the callback must return rather than wait for its own running
// callback.
TEST(ContextTest, CallbackMayResetItsOwnRegistration) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Context::Registration reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    ran = true;
    reg.Reset();
  });
  cancel();
  EXPECT_TRUE(ran);
}

// Four workers start together and keep making children while root is cancelled. not_ended counts
// any child seen still running after root was seen done, and it must stay zero: a child made after
// the cancel starts ended, and one made before receives it.
TEST(ContextTest, ConcurrentChildrenAndCancelAgree) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  std::atomic<int> not_ended{0};
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([&, root = root] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 2000; i++) {
        auto [child, cancel] = Context::WithTimeout(root, 1h);
        Context::Registration reg = child.OnDone([] {});
        if (i % 2 == 0) cancel();
        if (root.Done() && !child.Done()) not_ended++;
      }
    });
  }
  go = true;
  // The short sleep lets the workers be mid-loop when cancel_root runs.
  std::this_thread::sleep_for(2ms);
  cancel_root();
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(not_ended.load(), 0);
}

TEST(ContextTest, WaitWakesWhenAnotherThreadCancels) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitUntil(Clock::now() + kPrompt));
  t.join();
}

// Every way out of the owner's scope cancels the context: the end of the
// block, an early return, an exception. A handle kept outside sees it end.
TEST(ScopedContextTest, EveryWayOutOfTheScopeCancels) {
  // Each case pairs a label with a scope that copies its ScopedContext into seen before leaving.
  struct Case {
    const char* name;
    std::function<void(Context& seen)> scope;
  };
  const std::vector<Case> cases = {
      {"end of block",
       [](Context& seen) {
         ScopedContext ctx = Context::WithTimeout(Context::Background(), 1h);
         seen = ctx;
         EXPECT_FALSE(seen.Done());
       }},
      {"early return",
       [](Context& seen) {
         ScopedContext ctx = Context::WithCancel(Context::Background());
         seen = ctx;
         if (!seen.Done()) return;
         ADD_FAILURE() << "context ended before its scope";
       }},
      {"exception",
       [](Context& seen) {
         try {
           ScopedContext ctx = Context::WithDeadline(Context::Background(), Clock::now() + 1h);
           seen = ctx;
           throw std::runtime_error("way out");
         } catch (const std::runtime_error&) {
         }
       }},
      {"assigned over",
       [](Context& seen) {
         ScopedContext ctx = Context::WithTimeout(Context::Background(), 1h);
         seen = ctx;
         // Assigning a new context over the owner must cancel the one it held before.
         ctx = Context::WithCancel(Context::Background());
         EXPECT_TRUE(seen.Done()) << "assigning over the owner left its old context running";
       }},
  };
  // After each scope, the plain handle seen must be ended with the cancel reason.
  for (const Case& c : cases) {
    Context seen;
    c.scope(seen);
    EXPECT_TRUE(seen.Done()) << c.name;
    EXPECT_EQ(seen.Err().text(), "context canceled") << c.name;
  }
}

TEST(ScopedContextTest, MovingHandsOverTheDutyAndEarlyCancelStays) {
  Context seen;
  ScopedContext outer;
  {
    ScopedContext inner = Context::WithTimeout(Context::Background(), 1h);
    seen = inner;
    // The moved-from inner leaves its block without cancelling; outer now owns the context.
    outer = std::move(inner);
  }
  EXPECT_FALSE(seen.Done()) << "a moved-from owner cancelled the context it handed over";
  ScopedContext moved(std::move(outer));
  EXPECT_FALSE(seen.Done());

  // Canceler gives a CancelFunc that can still be called after Cancel; every later call has no
  // effect.
  CancelFunc canceler = moved.Canceler();
  moved.Cancel();
  EXPECT_TRUE(moved.Done());
  EXPECT_EQ(seen.Err().text(), "context canceled");
  moved.Cancel();  // a second cancel, then the destructor's, are harmless
  canceler();
}

// Release and decomposition leave the context to the caller: it runs on
// after the owner's scope until the caller cancels it.
TEST(ScopedContextTest, ReleaseAndDecompositionGiveUpTheDuty) {
  Context released;
  CancelFunc cancel_released;
  {
    ScopedContext ctx = Context::WithTimeout(Context::Background(), 1h);
    // Release, on an rvalue, returns the context and its canceler; the emptied owner cancels
    // nothing at its end.
    std::tie(released, cancel_released) = std::move(ctx).Release();
  }
  Context decomposed;
  CancelFunc cancel_decomposed;
  {
    // Bound this way, the pair has no owner, so the context runs on after the block.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    decomposed = ctx;
    cancel_decomposed = cancel;
  }
  EXPECT_FALSE(released.Done());
  EXPECT_FALSE(decomposed.Done());
  cancel_released();
  cancel_decomposed();
  EXPECT_EQ(released.Err().text(), "context canceled");
  EXPECT_EQ(decomposed.Err().text(), "context canceled");
}

// The canceler handed to another thread may outlive the owner.
TEST(ScopedContextTest, AnExpirerEndsTheContextAsItsDeadlineWould) {
  // expire ends timed with the deadline reason although its deadline is an hour off; the child
  // made from timed gets that same reason, and parent keeps running.
  ScopedContext parent = Context::WithCancel(Context::Background());
  ScopedContext timed = Context::WithTimeout(parent, 1h);
  Context child = Context::WithCancel(timed).Release().first;
  CancelFunc expire = timed.Expirer();
  EXPECT_FALSE(timed.Done());
  expire();
  EXPECT_TRUE(timed.Done());
  EXPECT_EQ(timed.Err().text(), DeadlineExceededError().text());
  EXPECT_TRUE(timed.Err().Is(ErrKind::kDeadlineExceeded));
  EXPECT_EQ(child.Err().text(), DeadlineExceededError().text()) << "the reason reaches the children";
  EXPECT_FALSE(parent.Done()) << "but not the parent";

  // An ended context keeps its first reason; an expirer outlives its owner.
  CancelFunc late;
  {
    ScopedContext cancelled = Context::WithCancel(Context::Background());
    late = cancelled.Expirer();
    cancelled.Cancel();
    // Called after Cancel, the expirer leaves the reason as the cancel.
    late();
    EXPECT_EQ(cancelled.Err().text(), CanceledError().text());
  }
  // Called after its owner is gone, the expirer does nothing.
  late();
  // An empty ScopedContext owns nothing, so its expirer is a no-op and it does not end.
  ScopedContext owns_nothing;
  owns_nothing.Expirer()();
  EXPECT_FALSE(owns_nothing.Done());
}

// Leaving the scope cancels seen; the copied canceler can still be called afterwards, and the
// reason stays the cancel.
TEST(ScopedContextTest, CancelerOutlivesItsOwner) {
  CancelFunc canceler;
  Context seen;
  {
    ScopedContext ctx = Context::WithCancel(Context::Background());
    canceler = ctx.Canceler();
    seen = ctx;
  }
  EXPECT_TRUE(seen.Done());
  canceler();
  EXPECT_EQ(seen.Err().text(), "context canceled");
}

}  // namespace
}  // namespace kelvor::base
