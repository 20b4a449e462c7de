#include "http/ipaddr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvor::http {
namespace {

TEST(IPAddrTest, ParsesLiteralsAndPrintsCanonicalText) {
  struct Case {
    std::string in;
    std::string out;  // "" when not a literal
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:169.254.169.254", "169.254.169.254"},  // mapped: IPv4
      {"::FFFF:a9fe:a9fe", "169.254.169.254"},
      {"::1", "::1"},
      {"::", "::"},
      {"fd00:ec2::254", "fd00:ec2::254"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"FE80::1", "fe80::1"},
      {"::102:304", "::102:304"},  // not IPv4-mapped
      {"2852039166", ""},          // numeric forms are left to the resolver
      {"0177.0.0.1", ""},
      {"127.1", ""},
      {"1.2.3.4.", ""},
      {"fe80::1%eth0", ""},
      {"", ""},
      {"example.com", ""},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(ip.has_value()) << c.in << " parsed as " << ip->String();
    } else {
      ASSERT_TRUE(ip.has_value()) << c.in;
      EXPECT_EQ(ip->String(), c.out) << c.in;
    }
  }
  EXPECT_EQ(IPAddr().String(), "<nil>");
  EXPECT_EQ(*IPAddr::Parse("::ffff:10.1.2.3"), IPAddr::V4(10, 1, 2, 3));
}

}  // namespace
}  // namespace kelvor::http
