/*
 * Tests for the env layer. FakeEnv runs a clock at a settable speed, and most tests check that its
 * durations, deadlines, sleeps and timeouts convert between that clock and the real steady Clock,
 * including when the speed changes while a wait is under way. Other tests cover its wall-clock
 * offset, its seeded random numbers, and its hooks, which answer dials and HTTP exchanges before
 * the real transport and are tallied by call counters. The last test checks that Default() maps
 * durations one to one onto real time and gives random bits that vary.
 */
#include "env/env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "env/fake_env.h"

namespace kelvor::env {
namespace {

using namespace std::chrono_literals;

TEST(FakeEnvTest, ItsClockRunsAtItsSpeedAndItsWaitsLastTheirLengthOnIt) {
  FakeEnv fake(FakeEnv::Options{.speed = 1000});
  // At speed 1000 a fake duration takes a thousandth of it in real time, so 65 s becomes 65 ms.
  EXPECT_EQ(fake.RealDuration(65s), 65ms);
  // A deadline is that real length from the real now.
  const auto before_deadline = Clock::now();
  const auto deadline = fake.RealDeadline(65s);
  EXPECT_GE(deadline, before_deadline + 65ms);
  EXPECT_LE(deadline, Clock::now() + 65ms);
  const auto start = fake.Now();
  const auto real_start = Clock::now();
  // A 30 s sleep at this speed takes about 30 ms of real time; the 5 s bound below only catches a
  // sleep that ran in real seconds.
  EXPECT_TRUE(fake.Sleep(base::Context::Background(), 30s));
  EXPECT_GE(fake.Now() - start, 30s);
  EXPECT_LT(Clock::now() - real_start, 5s) << "a wait of 30 s took real time";

  base::ScopedContext bounded = fake.WithTimeout(base::Context::Background(), 20s);
  bounded.Wait();
  // The 20 s timeout adds to the 30 s already slept, so at least 50 s have passed on the fake
  // clock since start.
  EXPECT_GE(fake.Now() - start, 50s);
  EXPECT_EQ(bounded.Err().text(), base::DeadlineExceededError().text());
}

TEST(FakeEnvTest, ASpeedChangeKeepsTheClockContinuousAndSleepsFollowIt) {
  FakeEnv fake(FakeEnv::Options{.speed = 1000});
  const auto start = fake.Now();
  fake.SetSpeed(1);
  EXPECT_EQ(fake.speed(), 1);
  const auto after = fake.Now();
  EXPECT_GE(after, start) << "the clock went back";
  // Only microseconds of real time pass between the two readings, so at speed 1000 a gap near an
  // hour would mean the speed change moved the clock.
  EXPECT_LT(after - start, 1h) << "the clock jumped";
  EXPECT_EQ(fake.RealDuration(3s), 3s);
  fake.SetSpeed(10);
  EXPECT_EQ(fake.RealDuration(3s), 300ms);
  fake.SetSpeed(0.5);
  // A speed below one is expected to leave the speed at one.
  EXPECT_EQ(fake.speed(), 1) << "a clock slower than real time";

  // A sleep of an hour at real speed ends once the speed rises.
  base::ScopedContext guard = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> slept{false}, done{false};
  std::thread sleeper([&] {
    slept = fake.Sleep(guard, 1h);
    done = true;
  });
  std::this_thread::sleep_for(10ms);  // most likely asleep by now; either way it must end
  const auto before_rise = fake.Now();
  // At 1e6 the hour takes about 3.6 ms of real time, so the sleeper must recompute its wake-up
  // rather than keep the one it set at speed 1.
  fake.SetSpeed(1e6);
  const auto real_start = Clock::now();
  while (!done && Clock::now() - real_start < 10s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done.load()) << "the sleep did not follow the new speed";
  // Cancelling unblocks a sleeper that missed the rise, so the join below cannot hang.
  guard.Cancel();  // ends it now if it did not
  sleeper.join();
  EXPECT_TRUE(slept.load());
  // The sleeper spent part of its hour at speed 1 before before_rise was read, which the 20 s of
  // slack allows for.
  EXPECT_GE(fake.Now() - before_rise, 1h - 20s);

  // A sleep that a fall of speed meets still lasts its length on the clock.
  fake.SetSpeed(1000);
  std::thread slower([&] {
    std::this_thread::sleep_for(1ms);
    // After about 1 ms, the 5 s sleep (5 ms real at speed 1000) still has seconds left, and at
    // speed 100 these must stretch to tens of milliseconds instead of ending early.
    fake.SetSpeed(100);
  });
  const auto sleep_start = fake.Now();
  EXPECT_TRUE(fake.Sleep(base::Context::Background(), 5s));
  EXPECT_GE(fake.Now() - sleep_start, 5s);
  slower.join();

  // A fall scheduled at a reading comes there, however late anyone looks.
  const auto fall_start = fake.Now();
  // The clock runs at 1e6 until it reads fall_start + 1h, then at speed 1.
  fake.SetSpeedUntil(1e6, fall_start + 1h, 1);
  std::this_thread::sleep_for(50ms);  // 50 000 s at the first speed
  EXPECT_GE(fake.Now() - fall_start, 1h);
  EXPECT_LT(fake.Now() - fall_start, 1h + 10s) << "the clock ran on past its fall";
  EXPECT_EQ(fake.speed(), 1);
  EXPECT_EQ(fake.RealDuration(2s), 2s);
  fake.SetSpeedUntil(100, fake.Now() + 1h, 10);
  // A wait across the fall: 36 s of real time up to it, less what has
  // passed since, and 1 s beyond.
  EXPECT_LE(fake.RealDuration(1h + 10s), 37s + 10ms);
  EXPECT_GE(fake.RealDuration(1h + 10s), 36s);
  fake.SetSpeed(100);

  // Skipping ahead lets the time pass at its speed and goes back.
  const auto skip_start = fake.Now();
  const auto skip_real = Clock::now();
  // The hour passes at 1e6, about 3.6 ms of real time, and then the earlier speed of 100 is back.
  fake.SkipAhead(1h, 1e6);
  EXPECT_GE(fake.Now() - skip_start, 1h);
  EXPECT_LT(Clock::now() - skip_real, 10s);
  EXPECT_EQ(fake.speed(), 100);
}

TEST(FakeEnvTest, ABoundUnderWayEndsAtItsLengthOnTheClockAfterARise) {
  FakeEnv fake(FakeEnv::Options{.speed = 1});
  const auto start = fake.Now();
  base::ScopedContext bound = fake.WithTimeout(base::Context::Background(), 1h);
  base::ScopedContext later = fake.WithTimeout(base::Context::Background(), 2h);
  ASSERT_TRUE(bound.Deadline().has_value());
  // At speed 1 the real deadline is about an hour away; the minute of slack covers the time spent
  // making the bound.
  EXPECT_GE(*bound.Deadline(), Clock::now() + 1h - 1min) << "its real deadline is the one at its speed";
  EXPECT_FALSE(bound.WaitFor(5ms));
  fake.SetSpeed(1e6);  // an hour in 3.6 ms
  EXPECT_TRUE(bound.WaitFor(10s)) << "the bound did not follow the new speed";
  EXPECT_EQ(bound.Err().text(), base::DeadlineExceededError().text());
  EXPECT_GE(fake.Now() - start, 1h);
  // The 2 h bound was made before the rise and must follow it as well.
  EXPECT_TRUE(later.WaitFor(10s));
  EXPECT_GE(fake.Now() - start, 2h);

  // A bound cancelled first keeps its reason; one made at the new speed
  // lasts its length there.
  base::ScopedContext cancelled = fake.WithTimeout(base::Context::Background(), 1h);
  cancelled.Cancel();
  const auto again = fake.Now();
  // This bound is made at speed 1e6, so its hour is only milliseconds of real time.
  base::ScopedContext fast = fake.WithTimeout(base::Context::Background(), 1h);
  EXPECT_TRUE(fast.WaitFor(10s));
  EXPECT_GE(fake.Now() - again, 1h);
  EXPECT_EQ(cancelled.Err().text(), base::CanceledError().text());
  // A zero-length timeout is already past its deadline when it is returned.
  EXPECT_EQ(fake.WithTimeout(base::Context::Background(), 0s).Err().text(), base::DeadlineExceededError().text());
}

TEST(FakeEnvTest, ItsWallClockIsTheRealOneShiftedByItsOffset) {
  FakeEnv fake(FakeEnv::Options{.speed = 1000});
  fake.SetWallOffset(-10min);
  const auto before = WallClock::now();
  const auto wall = fake.WallNow();
  const auto after = WallClock::now();
  EXPECT_GE(wall, before - 10min);
  // The reading must fall between the two real readings, each shifted back by ten minutes.
  EXPECT_LE(wall, after - 10min);
}

TEST(FakeEnvTest, ASleepEndsWithItsContext) {
  FakeEnv fake;
  base::ScopedContext ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  const auto real_start = Clock::now();
  // The context is cancelled after about 20 ms, so the hour-long sleep ends early and returns
  // false.
  EXPECT_FALSE(fake.Sleep(ctx, 1h));
  EXPECT_LT(Clock::now() - real_start, 10s);
  canceller.join();
  EXPECT_FALSE(fake.Sleep(ctx, 0s)) << "an ended context ends even an empty wait";
}

TEST(FakeEnvTest, TheSameSeedGivesTheSameNumbersAndIntnStaysInRange) {
  FakeEnv a(FakeEnv::Options{.seed = 7}), b(FakeEnv::Options{.seed = 7});
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const int64_t x = a.Intn(10);
    EXPECT_EQ(x, b.Intn(10));
    ASSERT_GE(x, 0);
    ASSERT_LT(x, 10);
    seen.insert(x);
    const double f = a.Float64();
    EXPECT_EQ(f, b.Float64());
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  // Over 1000 draws, the chance of missing one of the ten values is about 10 * 0.9^1000, so all
  // ten are expected.
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(a.Intn(0), 0);
  // A bound of zero or below yields 0.
  EXPECT_EQ(a.Intn(-3), 0);
}

TEST(FakeEnvTest, HooksAnswerInsteadOfTheTransportAndPassOnWhenTheyDecline) {
  FakeEnv fake;
  int declined = 0;
  fake.SetDialHook([&](const base::Context&, std::string_view url,
                       const http::WebSocketOptions&) -> std::optional<http::DialResult> {
    if (url == "ws://stand-in.invalid/") {
      http::DialResult r;
      r.error = base::Error::New("refused by test");
      r.status = 503;
      return r;
    }
    ++declined;
    // Returning nullopt passes the dial on to the real transport.
    return std::nullopt;
  });
  http::DialResult hooked = fake.DialWebSocket(base::Context::Background(), "ws://stand-in.invalid/", {});
  EXPECT_EQ(hooked.status, 503);
  EXPECT_EQ(hooked.error.text(), "refused by test");
  // Passed on to the real dial, which refuses a URL it cannot parse.
  http::DialResult passed = fake.DialWebSocket(base::Context::Background(), "not a url", {});
  EXPECT_FALSE(passed.error.ok());
  EXPECT_EQ(declined, 1);
  // The count includes both the hooked dial and the one passed on.
  EXPECT_EQ(fake.dials(), 2);

  fake.SetExchangeHook([](const base::Context&, const http::HTTPClient&,
                          const http::HTTPRequest& req) -> std::optional<base::Result<http::Response>> {
    http::Response r;
    r.status = req.method == "GET" ? 204 : 500;
    return r;
  });
  auto req = http::NewHTTPRequest("GET", "http://stand-in.invalid/x");
  ASSERT_TRUE(req.ok());
  http::HTTPClient client({});
  auto answer = fake.Exchange(base::Context::Background(), client, *req);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(fake.exchanges(), 1);
}

TEST(RealEnvTest, ItsClockIsTheSteadyClockAndItsNumbersVary) {
  Env& real = Default();
  EXPECT_EQ(real.RealDuration(3s), 3s);
  const auto before = Clock::now();
  const auto now = real.Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, Clock::now());
  const auto deadline = real.RealDeadline(3s);
  EXPECT_GE(deadline, now + 3s);
  EXPECT_LE(deadline, Clock::now() + 3s);
  std::set<uint64_t> seen;
  for (int i = 0; i < 16; ++i) seen.insert(real.RandomBits());
  // Sixteen 64-bit draws are expected to hold at least two distinct values.
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace kelvor::env
