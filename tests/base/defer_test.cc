#include "base/defer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kelvor::base {
namespace {

// Every way out of the scope runs the function once, after the scope's own
// work, and guards run in reverse order of their making.
TEST(DeferTest, RunsOnceOnEveryWayOutInReverseOrder) {
  std::string log;
  auto early_return = [&](bool leave) {
    Defer first([&] { log += "1"; });
    Defer second([&] { log += "2"; });
    if (leave) return;
    log += "body";
  };
  early_return(true);
  EXPECT_EQ(log, "21");
  log.clear();
  early_return(false);
  EXPECT_EQ(log, "body21");

  log.clear();
  try {
    Defer guard([&] { log += "undone"; });
    throw std::runtime_error("way out");
  } catch (const std::runtime_error&) {
    log += " caught";
  }
  EXPECT_EQ(log, "undone caught");
}

// The function sees the scope's state as it is at the end, not as it was
// when the guard was made.
TEST(DeferTest, SeesTheStateAtScopeExit) {
  int seen = 0;
  {
    int value = 1;
    Defer read([&] { seen = value; });
    value = 7;
  }
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace kelvor::base
