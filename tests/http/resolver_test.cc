#include "http/resolver.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "netns.h"

namespace kelvor::http {
namespace {

std::vector<std::string> Texts(const std::vector<IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// The system resolver turns the numeric host forms that are not literals
// into the addresses they stand for, so that they are vetted as such. Run
// isolated: should a name ever reach DNS, no query leaves the machine.
TEST(SystemResolveTest, NumericFormsResolveToTheirAddresses) {
  KELVOR_TEST_IN_OWN_NETNS();
  struct Case {
    std::string host, first;
  };
  const std::vector<Case> cases = {
      {"2852039166", "169.254.169.254"},
      {"0177.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"::ffff:169.254.169.254", "169.254.169.254"},
  };
  for (const auto& c : cases) {
    auto r = SystemResolve(base::Context::Background(), c.host);
    ASSERT_TRUE(r.ok()) << c.host << ": " << r.error().text();
    ASSERT_FALSE(r->empty()) << c.host;
    EXPECT_EQ(r->front().String(), c.first) << c.host;
    EXPECT_EQ(r->size(), 1u) << c.host << " duplicates kept";
  }
  auto local = SystemResolve(base::Context::Background(), "localhost");
  ASSERT_TRUE(local.ok()) << local.error().text();
  auto texts = Texts(*local);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1"), texts.end());
}

TEST(SystemResolveTest, EndedContextAnswersAtOnce) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto r = SystemResolve(ctx, "localhost");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
}

}  // namespace
}  // namespace kelvor::http
