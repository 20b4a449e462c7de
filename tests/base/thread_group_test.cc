// What only ThreadGroup does; the contract it shares with TaskGroup is
// tested in group_contract_test.cc.
#include "base/thread_group.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "testutil/wait.h"

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroupTest, ThreadsThatReturnedAreJoinedAsNewOnesStart) {
  ThreadGroup group;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(group.Start([&] { ran = true; }));
    ASSERT_TRUE(testutil::WaitUntil([&] { return ran.load(); }, 5s));
  }
  // Each start joined the members before it that had returned: the group
  // does not grow with the number of threads it ever ran.
  EXPECT_LE(group.Size(), 2u);
}

}  // namespace
}  // namespace kelvor::base
