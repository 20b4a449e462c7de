#include "env/fake_env.h"

#include <algorithm>
#include <cmath>

namespace kelvor::env {

FakeEnv::FakeEnv(Options options)
    : speed_(std::max(1.0, options.speed)), real_origin_(Clock::now()), random_(options.seed) {}

Clock::duration FakeEnv::Scaled(Clock::duration real) const {
  return Clock::duration(static_cast<Clock::rep>(std::llround(static_cast<double>(real.count()) * speed_)));
}

Clock::time_point FakeEnv::Now() const { return real_origin_ + Scaled(Clock::now() - real_origin_); }

WallClock::time_point FakeEnv::WallNow() const { return WallClock::now() + WallClock::duration(wall_offset_.load()); }

void FakeEnv::SetWallOffset(WallClock::duration offset) { wall_offset_.store(offset.count()); }

Clock::duration FakeEnv::RealDuration(Clock::duration d) const {
  if (d <= Clock::duration::zero()) return d;
  // Rounded up, so a wait never ends before its length on this clock.
  return Clock::duration(static_cast<Clock::rep>(std::ceil(static_cast<double>(d.count()) / speed_)));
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
