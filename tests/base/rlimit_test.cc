/*
 * Checks that RaiseOpenFileLimit lifts the soft open-file limit to the hard one, restoring the
 * original limits afterwards.
 */
#include "base/rlimit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelvor::base {
namespace {

TEST(RlimitTest, RaiseOpenFileLimitTakesTheHardLimit) {
  auto lim = OpenFileLimit();
  ASSERT_TRUE(lim.ok()) << lim.error().text();
  rlimit low = *lim;
  // min keeps the lowered soft limit within the hard limit, which setrlimit requires.
  low.rlim_cur = std::min<rlim_t>(lim->rlim_max, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_TRUE(RaiseOpenFileLimit().ok());
  auto raised = OpenFileLimit();
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->rlim_cur, lim->rlim_max);
  EXPECT_EQ(raised->rlim_max, lim->rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &*lim), 0);
}

}  // namespace
}  // namespace kelvor::base
