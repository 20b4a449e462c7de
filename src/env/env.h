// Env: the world outside the remote agent behind one small interface, as a
// storage engine keeps files and time behind one: the gateway transport
// (HTTP exchanges and the tunnel's WebSocket dial), the clock, waits and
// randomness. Default() is the real world; tests hand the channel and the
// agent a FakeEnv (fake_env.h), whose clock runs fast and whose transport
// they can script, so that a back-off or a 65 s watchdog takes no real time.
//
// Waiting goes through the Env wherever its length is the agent's own (a
// retry pause, a back-off, a bound): Sleep and WithTimeout measure `d` on the
// Env's clock, and RealDuration (RealDeadline for a time point) converts a
// length for code that waits in real time (a condition variable, a socket
// deadline).
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "http/client.h"
#include "http/websocket.h"

namespace kelvor::env {

using base::Clock;
using WallClock = std::chrono::system_clock;

class Env : public base::TimeSource {
 public:
  // The monotonic clock, its waits and RealDuration come from TimeSource;
  // the wall clock beside them.
  virtual WallClock::time_point WallNow() const = 0;

  // 64 uniformly random bits.
  virtual uint64_t RandomBits() = 0;
  // Uniform in [0, n) for n > 0 (0 otherwise), without modulo bias.
  int64_t Intn(int64_t n);
  // Uniform in [0, 1) with 53 bits of precision.
  double Float64();

  // One request of a gateway client: client.Do's answer, or what stands in
  // for it.
  virtual base::Result<http::Response> Exchange(const base::Context& ctx, const http::HTTPClient& client,
                                                const http::HTTPRequest& req) = 0;
  // Opens the tunnel: http::DialWebSocket's answer, or what stands in for it.
  virtual http::DialResult DialWebSocket(const base::Context& ctx, std::string_view url,
                                         http::WebSocketOptions options) = 0;
};

// The real world: the steady and system clocks, the kernel's random
// numbers, the HTTP client and the WebSocket dial as they are. It holds no
// state, so one serves the whole process.
Env& Default();

}  // namespace kelvor::env
