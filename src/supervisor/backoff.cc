/*
 * Computes the restart wait from failure count n and draw r, each clamped first. For example, n 3
 * and r 0.25 give 250 x 8 x 0.75 = 1500 ms, while n 5 and r 0.9 give 11200 ms, capped to 5000.
 */
#include "supervisor/backoff.h"

#include <algorithm>
#include <cmath>

namespace kelvor::supervisor {

std::chrono::milliseconds restartBackoff(int n, double r) {
  const int doublings = std::clamp(n, 0, 5);
  const double base_ms = static_cast<double>(kBackoffUnit.count()) * static_cast<double>(1 << doublings);
  const double wait_ms = std::floor(base_ms * (0.5 + std::clamp(r, 0.0, 1.0)));
  return std::min(std::chrono::milliseconds(static_cast<int64_t>(wait_ms)), kBackoffCap);
}

}  // namespace kelvor::supervisor
