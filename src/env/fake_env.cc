#include "env/fake_env.h"

#include <algorithm>
#include <cmath>

namespace kelvor::env {

FakeEnv::FakeEnv(Options options)
    : speed_(std::max(1.0, options.speed)), real_base_(Clock::now()), base_(real_base_), random_(options.seed) {}

Clock::time_point FakeEnv::NowLocked() const {
  const double real = static_cast<double>((Clock::now() - real_base_).count());
  return base_ + Clock::duration(static_cast<Clock::rep>(std::llround(real * speed_)));
}

Clock::time_point FakeEnv::Now() const {
  base::MutexLock lock(clock_mu_);
  return NowLocked();
}

double FakeEnv::speed() const {
  base::MutexLock lock(clock_mu_);
  return speed_;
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

void FakeEnv::SetSpeed(double speed) {
  {
    base::MutexLock lock(clock_mu_);
    // Rebased on the reading at this instant, so the clock never jumps.
    base_ = NowLocked();
    real_base_ = Clock::now();
    speed_ = std::max(1.0, speed);
  }
  speed_changed_.NotifyAll();
  // Under the timers' lock, so that the timer thread is either asleep or
  // has not yet read the clock for its next wait.
  base::MutexLock lock(timer_mu_);
  timers_changed_.NotifyAll();
}

void FakeEnv::SkipAhead(Clock::duration d, double speed) {
  const double before = this->speed();
  SetSpeed(speed);
  (void)Sleep(base::Context::Background(), d);
  SetSpeed(before);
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
    (void)timers_changed_.WaitFor(lock, RealDuration(first->first - now));
  }
}

WallClock::time_point FakeEnv::WallNow() const { return WallClock::now() + WallClock::duration(wall_offset_.load()); }

void FakeEnv::SetWallOffset(WallClock::duration offset) { wall_offset_.store(offset.count()); }

Clock::duration FakeEnv::RealDurationLocked(Clock::duration d) const {
  if (d <= Clock::duration::zero()) return d;
  // Rounded up, so a wait never ends before its length on this clock.
  return Clock::duration(static_cast<Clock::rep>(std::ceil(static_cast<double>(d.count()) / speed_)));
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
