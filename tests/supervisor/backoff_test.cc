#include "supervisor/backoff.h"

#include <gtest/gtest.h>

namespace kelvor::supervisor {
namespace {

TEST(RestartBackoffTest, DoublesFromHalfASecondScaledAndCapped) {
  struct Case {
    int n;
    double r;
    int64_t want_ms;
  } cases[] = {
      {1, 0.0, 250},  {1, 0.5, 500},       {1, 0.999999, 749},   // 500 ms x [0.5, 1.5)
      {2, 0.0, 500},  {2, 0.999999, 1499},                       // 1 s
      {3, 0.0, 1000}, {3, 0.5, 2000},      {3, 0.999999, 2999},  // 2 s
      {4, 0.0, 2000}, {4, 0.75, 5000},     {4, 0.7, 4800},       // 4 s, capped at 5 s
      {5, 0.0, 4000}, {5, 0.5, 5000},                            // 8 s
      {6, 0.0, 4000}, {40, 0.1, 4800},                           // no growth past the fifth
      {0, 0.5, 250},  {-3, 0.5, 250},                            // never below one unit
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(restartBackoff(tc.n, tc.r).count(), tc.want_ms) << "n=" << tc.n << " r=" << tc.r;
  }
}

}  // namespace
}  // namespace kelvor::supervisor
