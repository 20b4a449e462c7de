/*
 * Checks the address and host-name predicates that decide which fetch targets are refused, and the
 * context flag that widens them. Each address case carries two verdicts. The first must be given
 * both by isBlockedMetadataIP and by the fetch check with the flag off. The second is what the
 * fetch check gives with the private-network flag on. Host names are matched after trimming, case
 * folding and dropping one trailing dot.
 */
#include "localtools/net/blocklist.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "http/ipaddr.h"

namespace kelvor::localtools::net {
namespace {

using http::IPAddr;

TEST(BlockListTest, AddressVerdictsWithAndWithoutPrivateFlag) {
  struct Case {
    std::string ip;
    bool always;     // blocked whatever the flag
    bool with_flag;  // blocked with the private-network flag
  };
  const std::vector<Case> cases = {
      {"169.254.169.254", true, true},
      {"169.254.0.1", true, true},
      {"100.64.0.1", true, true},
      {"100.127.255.255", true, true},
      {"100.128.0.1", false, false},
      {"0.0.0.0", true, true},
      {"0.1.2.3", true, true},
      {"224.0.0.1", true, true},
      {"239.255.255.250", true, true},
      {"::ffff:169.254.169.254", true, true},
      {"::ffff:100.64.1.1", true, true},
      {"fe80::1", true, true},
      {"febf::1", true, true},
      {"::", true, true},
      {"ff02::1", true, true},
      {"ff05::2", true, true},
      {"fd00:ec2::254", true, true},
      {"fd00:ec2::253", false, true},
      {"127.0.0.1", false, true},
      {"127.255.0.9", false, true},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},
      {"10.0.0.5", false, true},
      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},
      {"172.32.0.1", false, false},
      {"192.168.1.20", false, true},
      {"fc00::1", false, true},
      {"fdff::1", false, true},
      {"8.8.8.8", false, false},
      {"203.0.113.7", false, false},
      {"2001:db8::1", false, false},
      {"::102:304", false, false},
  };
  for (const auto& c : cases) {
    // Every string in the table must parse, since the result is dereferenced without a check.
    IPAddr ip = *IPAddr::Parse(c.ip);
    EXPECT_EQ(isBlockedMetadataIP(ip), c.always) << c.ip;
    EXPECT_EQ(isBlockedFetchIP(ip, false), c.always) << c.ip;
    EXPECT_EQ(isBlockedFetchIP(ip, true), c.with_flag) << c.ip;
  }
  // A default-constructed address counts as blocked by both the metadata check and the
  // private-or-loopback check.
  EXPECT_TRUE(isBlockedMetadataIP(IPAddr()));
  EXPECT_TRUE(isPrivateOrLoopbackIP(IPAddr()));
}

TEST(BlockListTest, MetadataHostNames) {
  struct Case {
    std::string host;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"metadata", true},
      {"instance-data", true},
      {"metadata.goog", true},
      {"metadata.google.internal", true},
      {"METADATA.Google.Internal.", true},
      {"  metadata.google.internal  ", true},
      {"Instance-Data.", true},
      {"foo.metadata.google.internal", true},
      {"a.b.metadata.google.internal.", true},
      {"xmetadata.google.internal", false},
      {"metadata.google.internal.example.com", false},
      {"metadata.google.internal..", false},  // one trailing dot only; its addresses are still vetted
      {"metadata2", false},
      {"example.com", false},
  };
  // The host is quoted in the failure message so leading or trailing spaces show.
  for (const auto& c : cases) EXPECT_EQ(isBlockedMetadataHost(c.host), c.blocked) << '"' << c.host << '"';
}

TEST(BlockListTest, PrivateFlagTravelsInTheContext) {
  base::Context bg = base::Context::Background();
  EXPECT_FALSE(shouldBlockPrivateNetwork(bg));
  base::Context on = withBlockPrivateNetwork(bg, true);
  EXPECT_TRUE(shouldBlockPrivateNetwork(on));
  // A child context inherits the flag and cancelling it does not clear it, while an explicit false
  // set later on a derived context overrides the inherited true.
  auto [child, cancel] = base::Context::WithCancel(on);
  EXPECT_TRUE(shouldBlockPrivateNetwork(child));
  cancel();
  EXPECT_FALSE(shouldBlockPrivateNetwork(withBlockPrivateNetwork(on, false)));
}

TEST(BlockListTest, MessageNamesCanonicalAddress) {
  // The IPv4-mapped address is reported in its plain dotted form.
  EXPECT_EQ(BlockedIPMessage(*IPAddr::Parse("::ffff:169.254.169.254")),
            "[ERR_SSRF_BLOCKED] blocked metadata, private, or loopback IP address (169.254.169.254)");
}

}  // namespace
}  // namespace kelvor::localtools::net
