// An Env that is the real world (env::Default()) in every member, for tests
// that replace only one or two of them: a clock that moves when a loop
// sleeps, or random numbers from a script.
#pragma once

#include <string_view>
#include <utility>

#include "env/env.h"

namespace kelvor::testutil {

class RealWorldEnv : public env::Env {
 public:
  base::Clock::time_point Now() const override { return env::Default().Now(); }
  env::WallClock::time_point WallNow() const override { return env::Default().WallNow(); }
  base::Clock::duration RealDuration(base::Clock::duration d) const override { return d; }
  uint64_t RandomBits() override { return env::Default().RandomBits(); }
  base::Result<http::Response> Exchange(const base::Context& ctx, const http::HTTPClient& client,
                                        const http::HTTPRequest& req) override {
    return env::Default().Exchange(ctx, client, req);
  }
  http::DialResult DialWebSocket(const base::Context& ctx, std::string_view url,
                                 http::WebSocketOptions options) override {
    return env::Default().DialWebSocket(ctx, url, std::move(options));
  }
};

}  // namespace kelvor::testutil
