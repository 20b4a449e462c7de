/*
 * Checks StartGate: Enter hands out a Pass that reports whether the gate was already closed. Close
 * closes the gate and waits up to its timeout for every pass still out to be released. It returns
 * false if one never is, yet leaves the gate closed either way.
 */
#include "localtools/exec/start_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace kelvor::localtools::exec {
namespace {

using std::chrono::milliseconds;

TEST(StartGateTest, CloseWaitsForPassesOutAndLaterPassesSeeItClosed) {
  StartGate gate;
  std::optional<StartGate::Pass> pass(gate.Enter());
  EXPECT_FALSE(pass->closed());
  std::atomic<bool> returned{false};
  std::thread starter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    returned = true;
    // Releasing the pass after 50 ms is what lets Close return true.
    pass.reset();
  });
  EXPECT_TRUE(gate.Close(milliseconds(10000)));
  EXPECT_TRUE(returned.load()) << "Close returned with a pass still out";
  starter.join();
  EXPECT_TRUE(gate.closed());
  EXPECT_TRUE(gate.Enter().closed());
  EXPECT_TRUE(gate.Close(milliseconds(0))) << "no pass is out";
}

TEST(StartGateTest, CloseGivesUpOnAPassNeverReturned) {
  StartGate gate;
  StartGate::Pass stuck = gate.Enter();
  EXPECT_FALSE(gate.Close(milliseconds(20)));
  EXPECT_TRUE(gate.closed());
}

}  // namespace
}  // namespace kelvor::localtools::exec
