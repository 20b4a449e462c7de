/*
 * Derives bounded integers and doubles from RandomBits, and provides the single process-wide real
 * Env, which passes the clocks, randomness, HTTP exchange and WebSocket dial straight through.
 */
#include "env/env.h"

#include <stdlib.h>

#include <limits>

namespace kelvor::env {

int64_t Env::Intn(int64_t n) {
  if (n <= 0) return 0;
  const uint64_t bound = static_cast<uint64_t>(n);
  // Reject the top partial range so every value is equally likely.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
  for (;;) {
    const uint64_t v = RandomBits();
    // limit is a multiple of bound, so each remainder is equally likely below it; at most bound of
    // the 2^64 values force a redraw.
    if (v < limit) return static_cast<int64_t>(v % bound);
  }
}

// The top 53 bits scaled by 2^-53 give a multiple of 2^-53 up to 1 - 2^-53, never 1.
double Env::Float64() { return static_cast<double>(RandomBits() >> 11) * 0x1.0p-53; }

namespace {

class RealEnv final : public Env {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  WallClock::time_point WallNow() const override { return WallClock::now(); }
  // Real time is the clock's own time, so a length converts to itself.
  Clock::duration RealDuration(Clock::duration d) const override { return d; }
  uint64_t RandomBits() override {
    // The kernel's generator through glibc: no state of ours, never fails.
    return (static_cast<uint64_t>(::arc4random()) << 32) | ::arc4random();
  }
  base::Result<http::Response> Exchange(const base::Context& ctx, const http::HTTPClient& client,
                                        const http::HTTPRequest& req) override {
    return client.Do(ctx, req);
  }
  http::DialResult DialWebSocket(const base::Context& ctx, std::string_view url,
                                 http::WebSocketOptions options) override {
    return http::DialWebSocket(ctx, url, std::move(options));
  }
};

}  // namespace

// The function-local static is constructed once, thread-safely, on the first call.
Env& Default() {
  static RealEnv real;
  return real;
}

}  // namespace kelvor::env
