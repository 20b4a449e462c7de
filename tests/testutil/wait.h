// A bounded wait for tests: polls a condition until it holds or a time limit
// passes, so that no test sleeps longer than it must or waits forever.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace kelvor::testutil {

// Calls `done` every `interval` until it returns true or `limit` has passed
// (it is asked once more at the limit); returns whether it held.
template <class F>
bool WaitUntil(F&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace kelvor::testutil
