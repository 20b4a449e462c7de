/*
 * Sleep and WithTimeout turn their lengths into real time through RealDuration, and RealTime
 * returns one stateless steady-clock source shared by the process.
 */
#include "base/time_source.h"

namespace kelvor::base {

bool TimeSource::Sleep(const Context& ctx, Clock::duration d) const {
  // A wait of zero or less never blocks; it only reports whether ctx is still live.
  if (d <= Clock::duration::zero()) return !ctx.Done();
  return !ctx.WaitFor(RealDuration(d));
}

ScopedContext TimeSource::WithTimeout(const Context& ctx, Clock::duration d) const {
  return Context::WithTimeout(ctx, RealDuration(d));
}

namespace {

class RealTimeSource final : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  Clock::duration RealDuration(Clock::duration d) const override { return d; }
};

}  // namespace

const TimeSource& RealTime() {
  static const RealTimeSource real;
  return real;
}

}  // namespace kelvor::base
