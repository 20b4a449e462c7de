// FastClock: a base::TimeSource whose clock runs `speed` times faster than
// real time, so that a wait of seconds measured on it passes in
// milliseconds while the code under test still sees the lengths it
// expects on Now(). Jump moves the clock ahead at once, as a suspended
// machine's clock does on waking; waits already under way keep their real
// length. Test support only; safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>

#include "base/time_source.h"

namespace kelvor::testutil {

class FastClock final : public base::TimeSource {
 public:
  explicit FastClock(double speed) : speed_(speed < 1 ? 1 : speed), real_base_(base::Clock::now()) {}

  base::Clock::time_point Now() const override {
    const auto real = std::chrono::duration<double, std::nano>(base::Clock::now() - real_base_) * speed_;
    return real_base_ + std::chrono::duration_cast<base::Clock::duration>(real) + base::Clock::duration(jumped_.load());
  }
  base::Clock::duration RealDuration(base::Clock::duration d) const override {
    return std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double, std::nano>(d) / speed_);
  }

  void Jump(base::Clock::duration d) { jumped_ += d.count(); }
  double speed() const { return speed_; }

 private:
  const double speed_;
  const base::Clock::time_point real_base_;
  std::atomic<base::Clock::rep> jumped_{0};
};

}  // namespace kelvor::testutil
