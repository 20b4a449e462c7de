// The wait after failed starts of the child server: 250 ms doubled per
// failure up to the fifth, scaled by a random factor in [0.5, 1.5), capped
// at 5 s. A pure function; the random draw is the caller's.
#pragma once

#include <chrono>

namespace kelvor::supervisor {

inline constexpr std::chrono::milliseconds kBackoffUnit{250};
inline constexpr std::chrono::milliseconds kBackoffCap{5000};

// The wait after the n-th consecutive failed start (n from 1), for r
// uniform in [0, 1): 250 ms x 2^min(n, 5) x (0.5 + r), truncated to whole
// milliseconds, at most 5 s.
std::chrono::milliseconds restartBackoff(int n, double r);

}  // namespace kelvor::supervisor
