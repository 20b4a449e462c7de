// FakeEnv: an Env for tests. Its monotonic clock runs `speed` times faster
// than real time, so a 65 s watchdog passes in 65 ms of real time at speed
// 1000 and a test still sees the lengths it expects on Now(); its wall clock
// is the real one shifted by an offset the test may set, since the gateway
// reads request signatures and writes its Date against real time; its
// random numbers come from a seeded
// generator, so a back-off is the same in every run; and its transport is
// the real one unless a hook the test sets answers first (a failed dial, a
// refused or delayed exchange), so the same tests can speak to the fake
// gateway's real wire and stand in for it where they need to.
//
// A test may change the speed as it goes (SetSpeed): the clock stays
// continuous, a Sleep under way follows the new speed, and so does a
// WithTimeout after a rise (its context ends once its length has passed on
// this clock), so that a test runs a success that must beat a wait slowly
// and a bound it must run out fast. A WithTimeout keeps the real deadline
// it was given, so after a fall it ends earlier on this clock than its
// length: a test starts at the slowest speed it uses for a bound under
// way. RealDuration's lengths are real ones and follow no later change.
//
// Thread-safety: safe for concurrent use; hooks run on the caller's thread
// and must be set before the code under test runs or be safe to swap.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "base/mutex.h"
#include "env/env.h"

namespace kelvor::env {

class FakeEnv final : public Env {
 public:
  struct Options {
    double speed = 1;  // clock seconds per real second; at least 1
    uint64_t seed = 1;
  };
  // Answers an exchange instead of the transport, or nullopt to pass it on.
  using ExchangeHook = std::function<std::optional<base::Result<http::Response>>(
      const base::Context&, const http::HTTPClient&, const http::HTTPRequest&)>;
  // Answers a dial instead of the transport, or nullopt to pass it on.
  using DialHook = std::function<std::optional<http::DialResult>(const base::Context&, std::string_view url,
                                                                 const http::WebSocketOptions&)>;

  FakeEnv() : FakeEnv(Options{}) {}
  explicit FakeEnv(Options options);
  ~FakeEnv() override;
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;

  Clock::time_point Now() const override;
  WallClock::time_point WallNow() const override;
  Clock::duration RealDuration(Clock::duration d) const override;
  // Waits until `d` has passed on this clock, whatever speed changes meet
  // it on the way.
  bool Sleep(const base::Context& ctx, Clock::duration d) const override;
  // Ends at `d` on this clock or at its real length at the current speed,
  // whichever comes first.
  base::ScopedContext WithTimeout(const base::Context& ctx, Clock::duration d) const override;
  uint64_t RandomBits() override;
  base::Result<http::Response> Exchange(const base::Context& ctx, const http::HTTPClient& client,
                                        const http::HTTPRequest& req) override;
  http::DialResult DialWebSocket(const base::Context& ctx, std::string_view url,
                                 http::WebSocketOptions options) override;

  double speed() const;
  // From now on the clock runs `speed` (at least 1) times faster than real
  // time, on from where it stands.
  void SetSpeed(double speed);
  // Runs the clock at `speed` until it reads `until`, and from there at
  // `then`: the fall comes at that reading exactly, however late the test's
  // own thread wakes to see it.
  void SetSpeedUntil(double speed, Clock::time_point until, double then);
  // Lets `d` pass on this clock at `speed`, then runs on at `then` (0: the
  // speed before): a test's way across a stretch in which nothing is to
  // happen (the code under test's sleeps and bounds follow, as with
  // SetSpeed).
  void SkipAhead(Clock::duration d, double speed, double then = 0);
  // Moves the wall clock by `offset` from the real one.
  void SetWallOffset(WallClock::duration offset);
  void SetExchangeHook(ExchangeHook hook);
  void SetDialHook(DialHook hook);
  // Exchanges and dials asked of this Env so far (hooked ones included).
  int64_t exchanges() const { return exchanges_.load(); }
  int64_t dials() const { return dials_.load(); }

 private:
  // The clock's reading and a wait's real length at the current speed.
  Clock::time_point NowLocked() const REQUIRES(clock_mu_);
  Clock::duration RealDurationLocked(Clock::duration d) const REQUIRES(clock_mu_);
  // The timer thread: ends each WithTimeout's context once its end on
  // this clock has come.
  void RunTimers() const;
  // The hooks as they are now, run outside the lock.
  ExchangeHook exchangeHook() const;
  DialHook dialHook() const;

  // The clock reads base_ + (real now - real_base_) * speed_, and after a
  // scheduled fall (falls_) fall_at_ + (real now - real_fall_) * then_.
  mutable base::Mutex clock_mu_;
  mutable base::CondVar speed_changed_;  // and sleepers' contexts ended
  double speed_ GUARDED_BY(clock_mu_);
  Clock::time_point real_base_ GUARDED_BY(clock_mu_);
  Clock::time_point base_ GUARDED_BY(clock_mu_);
  bool falls_ GUARDED_BY(clock_mu_) = false;
  Clock::time_point fall_at_ GUARDED_BY(clock_mu_);
  Clock::time_point real_fall_ GUARDED_BY(clock_mu_);
  double then_ GUARDED_BY(clock_mu_) = 1;

  // Taken before clock_mu_ where both are held.
  mutable base::Mutex timer_mu_;
  mutable base::CondVar timers_changed_;  // an earlier end, a new speed, the stop
  // Each WithTimeout's end on this clock and what ends its context.
  mutable std::multimap<Clock::time_point, base::CancelFunc> timers_ GUARDED_BY(timer_mu_);
  mutable bool stopping_ GUARDED_BY(timer_mu_) = false;
  mutable std::thread timer_thread_ GUARDED_BY(timer_mu_);  // started by the first WithTimeout
  std::atomic<WallClock::rep> wall_offset_{0};
  std::atomic<int64_t> exchanges_{0};
  std::atomic<int64_t> dials_{0};
  mutable base::Mutex mu_;
  std::mt19937_64 random_ GUARDED_BY(mu_);
  ExchangeHook exchange_hook_ GUARDED_BY(mu_);
  DialHook dial_hook_ GUARDED_BY(mu_);
};

}  // namespace kelvor::env
