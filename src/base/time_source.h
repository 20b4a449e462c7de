// TimeSource: the monotonic clock and the waits measured on it, behind one
// small interface, so that code whose waits are its own (a bound, a grace,
// a retry pause) can be handed a clock that runs fast in tests. RealTime()
// is the steady clock as it is; env::Env is one (its fake runs `speed`
// times faster).
//
// Sleep and WithTimeout measure `d` on this clock; RealDuration (and
// RealDeadline for a time point) converts a length for code that waits in
// real time (a condition variable, poll's timeout, a socket deadline).
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include "base/context.h"

namespace kelvor::base {

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual Clock::time_point Now() const = 0;
  // How long, in real time, a wait of `d` on this clock lasts.
  virtual Clock::duration RealDuration(Clock::duration d) const = 0;
  // Where, on the real monotonic clock, a wait of `d` on this clock begun
  // now ends: the deadline for code that waits until a real time point.
  Clock::time_point RealDeadline(Clock::duration d) const { return Clock::now() + RealDuration(d); }

  // Waits `d` on this clock; true when it passed, false (at once) when the
  // context ended first.
  virtual bool Sleep(const Context& ctx, Clock::duration d) const;
  // A child of `ctx` that also ends once `d` has passed on this clock.
  virtual ScopedContext WithTimeout(const Context& ctx, Clock::duration d) const;
};

// The steady clock in real time. It holds no state, so one serves the whole
// process.
const TimeSource& RealTime();

}  // namespace kelvor::base
