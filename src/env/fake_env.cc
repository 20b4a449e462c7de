#include "env/fake_env.h"

#include <algorithm>
#include <cmath>

namespace kelvor::env {

FakeEnv::FakeEnv(Options options)
    : speed_(std::max(1.0, options.speed)), real_base_(Clock::now()), base_(real_base_), random_(options.seed) {}

namespace {

// `real` scaled by `speed`, and a length on the clock in real time,
// rounded up so that a wait never ends before its length on the clock.
Clock::duration Scaled(Clock::duration real, double speed) {
  return Clock::duration(static_cast<Clock::rep>(std::llround(static_cast<double>(real.count()) * speed)));
}
Clock::duration Unscaled(Clock::duration d, double speed) {
  return Clock::duration(static_cast<Clock::rep>(std::ceil(static_cast<double>(d.count()) / speed)));
}

}  // namespace

Clock::time_point FakeEnv::NowLocked() const {
  const Clock::time_point real = Clock::now();
  if (falls_ && real >= real_fall_) return fall_at_ + Scaled(real - real_fall_, then_);
  const Clock::time_point reading = base_ + Scaled(real - real_base_, speed_);
  return falls_ ? std::min(reading, fall_at_) : reading;
}

Clock::time_point FakeEnv::Now() const {
  base::MutexLock lock(clock_mu_);
  return NowLocked();
}

double FakeEnv::speed() const {
  base::MutexLock lock(clock_mu_);
  return falls_ && Clock::now() >= real_fall_ ? then_ : speed_;
}

void FakeEnv::SetSpeed(double speed) { SetSpeedUntil(speed, Clock::time_point::max(), speed); }

void FakeEnv::SetSpeedUntil(double speed, Clock::time_point until, double then) {
  {
    base::MutexLock lock(clock_mu_);
    // Rebased on the reading at this instant, so the clock never jumps.
    const Clock::time_point real = Clock::now();
    base_ = NowLocked();
    real_base_ = real;
    speed_ = std::max(1.0, speed);
    then_ = std::max(1.0, then);
    falls_ = until != Clock::time_point::max();
    if (falls_ && until <= base_) {
      speed_ = then_;
      falls_ = false;
    }
    if (falls_) {
      fall_at_ = until;
      real_fall_ = real_base_ + Unscaled(until - base_, speed_);
    }
  }
  speed_changed_.NotifyAll();
  // Under the timers' lock, so that the timer thread is either asleep or
  // has not yet read the clock for its next wait.
  base::MutexLock lock(timer_mu_);
  timers_changed_.NotifyAll();
}

FakeEnv::~FakeEnv() {
  std::thread timers;
  {
    base::MutexLock lock(timer_mu_);
    stopping_ = true;
    timers = std::move(timer_thread_);
  }
  timers_changed_.NotifyAll();
  if (timers.joinable()) timers.join();
}

void FakeEnv::SkipAhead(Clock::duration d, double speed, double then) {
  if (then <= 0) then = this->speed();
  SetSpeedUntil(speed, Now() + d, then);
  (void)Sleep(base::Context::Background(), d);  // the background context never ends the sleep early
}

base::ScopedContext FakeEnv::WithTimeout(const base::Context& ctx, Clock::duration d) const {
  Clock::time_point until;
  Clock::duration real;
  {
    base::MutexLock lock(clock_mu_);
    until = NowLocked() + d;
    real = RealDurationLocked(d);
  }
  // The real deadline ends it at this speed (and sets its Deadline()); the
  // timer ends it sooner once the speed has risen.
  base::ScopedContext timed = base::Context::WithTimeout(ctx, real);
  if (timed.Done()) return timed;
  base::MutexLock lock(timer_mu_);
  if (stopping_) return timed;
  const bool first = timers_.empty() || until < timers_.begin()->first;
  timers_.emplace(until, timed.Expirer());
  if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { RunTimers(); });
  if (first) timers_changed_.NotifyAll();
  return timed;
}

void FakeEnv::RunTimers() const {
  base::MutexLock lock(timer_mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timers_changed_.Wait(lock);
      continue;
    }
    const Clock::time_point now = Now();
    auto first = timers_.begin();
    if (first->first <= now) {
      base::CancelFunc expire = std::move(first->second);
      timers_.erase(first);
      lock.Unlock();
      expire();  // runs the context's callbacks, which may ask for timers
      lock.Lock();
      continue;
    }
    // Woken early by a new timer; the clock is read again either way.
    (void)timers_changed_.WaitFor(lock, RealDuration(first->first - now));
  }
}

WallClock::time_point FakeEnv::WallNow() const { return WallClock::now() + WallClock::duration(wall_offset_.load()); }

void FakeEnv::SetWallOffset(WallClock::duration offset) { wall_offset_.store(offset.count()); }

Clock::duration FakeEnv::RealDurationLocked(Clock::duration d) const {
  if (d <= Clock::duration::zero()) return d;
  if (!falls_) return Unscaled(d, speed_);
  const Clock::time_point real = Clock::now();
  if (real >= real_fall_) return Unscaled(d, then_);
  // Before a scheduled fall: at this speed up to it, at the next beyond.
  const Clock::time_point now = std::min(base_ + Scaled(real - real_base_, speed_), fall_at_);
  if (now + d <= fall_at_) return Unscaled(d, speed_);
  return (real_fall_ - real) + Unscaled(now + d - fall_at_, then_);
}

Clock::duration FakeEnv::RealDuration(Clock::duration d) const {
  base::MutexLock lock(clock_mu_);
  return RealDurationLocked(d);
}

bool FakeEnv::Sleep(const base::Context& ctx, Clock::duration d) const {
  if (d <= Clock::duration::zero()) return !ctx.Done();
  // Registered before the lock is taken: it runs at once when the context
  // has ended already, and its removal waits for a run under way.
  base::Context::Registration wake = ctx.OnDone([this] {
    base::MutexLock lock(clock_mu_);
    speed_changed_.NotifyAll();
  });
  base::MutexLock lock(clock_mu_);
  const Clock::time_point until = NowLocked() + d;
  while (!ctx.Done()) {
    const Clock::time_point now = NowLocked();
    if (now >= until) return true;
    // Woken early by a change of speed or the context's end; the clock is
    // read again either way.
    (void)speed_changed_.WaitFor(lock, RealDurationLocked(until - now));
  }
  return false;
}

uint64_t FakeEnv::RandomBits() {
  base::MutexLock lock(mu_);
  return random_();
}

void FakeEnv::SetExchangeHook(ExchangeHook hook) {
  base::MutexLock lock(mu_);
  exchange_hook_ = std::move(hook);
}

FakeEnv::ExchangeHook FakeEnv::exchangeHook() const {
  base::MutexLock lock(mu_);
  return exchange_hook_;
}

FakeEnv::DialHook FakeEnv::dialHook() const {
  base::MutexLock lock(mu_);
  return dial_hook_;
}

void FakeEnv::SetDialHook(DialHook hook) {
  base::MutexLock lock(mu_);
  dial_hook_ = std::move(hook);
}

base::Result<http::Response> FakeEnv::Exchange(const base::Context& ctx, const http::HTTPClient& client,
                                               const http::HTTPRequest& req) {
  exchanges_.fetch_add(1);
  if (ExchangeHook hook = exchangeHook()) {
    if (auto answer = hook(ctx, client, req)) return std::move(*answer);
  }
  return client.Do(ctx, req);
}

http::DialResult FakeEnv::DialWebSocket(const base::Context& ctx, std::string_view url,
                                        http::WebSocketOptions options) {
  dials_.fetch_add(1);
  if (DialHook hook = dialHook()) {
    if (auto answer = hook(ctx, url, options)) return std::move(*answer);
  }
  return http::DialWebSocket(ctx, url, std::move(options));
}

}  // namespace kelvor::env
