#include "remoteagent/device/origin.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvor::remoteagent::device {
namespace {

TEST(OriginTest, AcceptedAddressesBecomeBareOrigins) {
  struct Case {
    std::string address, want;
  };
  const std::vector<Case> cases = {
      {"  https://gw.example.com/  ", "https://gw.example.com"},
      {"HTTPS://GW.Example.com", "https://GW.Example.com"},
      {"https://gw.example.com:8443", "https://gw.example.com:8443"},
      {"https://203.0.113.7", "https://203.0.113.7"},
      {"https://[2001:db8::1]:443/", "https://[2001:db8::1]:443"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.200.0.1:9", "http://127.200.0.1:9"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://192.168.1.20:3000", "http://192.168.1.20:3000"},
      {"http://10.1.2.3", "http://10.1.2.3"},
      {"http://172.31.255.1", "http://172.31.255.1"},
      {"http://100.64.0.1", "http://100.64.0.1"},
      {"http://100.127.255.254", "http://100.127.255.254"},
      {"http://[fd12:3456::1]", "http://[fd12:3456::1]"},
      {"http://mcp.localhost", "http://mcp.localhost"},
      {"http://0.0.0.0:80", "http://0.0.0.0:80"},
  };
  for (const Case& c : cases) {
    auto origin = ValidateServerOrigin(c.address);
    ASSERT_TRUE(origin.ok()) << c.address << ": " << origin.error().text();
    EXPECT_EQ(*origin, c.want) << c.address;
  }
}

TEST(OriginTest, RefusedAddressesGetTheirText) {
  const std::string kCredentials = "must not contain credentials, paths, query, or fragment";
  const std::string kHTTPS = "HTTPS required for non-local hosts";
  struct Case {
    std::string address, want;
  };
  // In error texts the address is quoted, backslashes are doubled and control bytes are shown as
  // \xHH. Ports must be digits from 1 to 65535, and percent escapes, spaces and backslashes in the
  // host make the address invalid.
  const std::vector<Case> cases = {
      {"", "empty server URL"},
      {" \t\n ", "empty server URL"},
      // Without a scheme and "//" there is no host.
      {"host:8080", "invalid server URL \"host:8080\""},
      {"localhost", "invalid server URL \"localhost\""},
      {"127.0.0.1:8080", "invalid server URL \"127.0.0.1:8080\""},
      {"http:/localhost", "invalid server URL \"http:/localhost\""},
      {"https://", "invalid server URL \"https://\""},
      {"https://:443", "invalid server URL \"https://:443\""},
      {"https://host:", "invalid server URL \"https://host:\""},
      {"https://host:0", "invalid server URL \"https://host:0\""},
      {"https://host:99999", "invalid server URL \"https://host:99999\""},
      {"https://host:8a", "invalid server URL \"https://host:8a\""},
      {"https://ho st", "invalid server URL \"https://ho st\""},
      {"https://exa%6dple.com", "invalid server URL \"https://exa%6dple.com\""},
      {"https://gw\\evil.example", "invalid server URL \"https://gw\\\\evil.example\""},
      {"https://[::1", "invalid server URL \"https://[::1\""},
      {"https://[not-an-ip]", "invalid server URL \"https://[not-an-ip]\""},
      {"https://[::1]x", "invalid server URL \"https://[::1]x\""},
      {"https://gw.example.com\x01", "invalid server URL \"https://gw.example.com\\x01\""},
      {"https://user:pw@gw.example.com", "unsafe server URL \"https://user:pw@gw.example.com\": " + kCredentials},
      {"https://@gw.example.com", "unsafe server URL \"https://@gw.example.com\": " + kCredentials},
      {"https://gw.example.com/api", "unsafe server URL \"https://gw.example.com/api\": " + kCredentials},
      {"https://gw.example.com//", "unsafe server URL \"https://gw.example.com//\": " + kCredentials},
      {"https://gw.example.com?x=1", "unsafe server URL \"https://gw.example.com?x=1\": " + kCredentials},
      {"https://gw.example.com/?", "unsafe server URL \"https://gw.example.com/?\": " + kCredentials},
      {"https://gw.example.com#top", "unsafe server URL \"https://gw.example.com#top\": " + kCredentials},
      {"http://localhost:8080/api", "unsafe server URL \"http://localhost:8080/api\": " + kCredentials},
      {"http://100.128.0.1", "unsafe server URL \"http://100.128.0.1\": " + kHTTPS},
      {"http://100.63.255.255", "unsafe server URL \"http://100.63.255.255\": " + kHTTPS},
      {"http://172.32.0.1", "unsafe server URL \"http://172.32.0.1\": " + kHTTPS},
      {"http://gw.example.com", "unsafe server URL \"http://gw.example.com\": " + kHTTPS},
      {"http://evil.localhost", "unsafe server URL \"http://evil.localhost\": " + kHTTPS},
      {"http://localhost.", "unsafe server URL \"http://localhost.\": " + kHTTPS},
      // Numeric forms that a resolver reads as loopback are no literals here.
      {"http://127.1", "unsafe server URL \"http://127.1\": " + kHTTPS},
      {"http://2130706433", "unsafe server URL \"http://2130706433\": " + kHTTPS},
      {"ftp://gw.example.com", "unsafe server URL \"ftp://gw.example.com\": " + kHTTPS},
      {"ws://localhost", "unsafe server URL \"ws://localhost\": " + kHTTPS},
      {"//gw.example.com", "unsafe server URL \"//gw.example.com\": " + kHTTPS},
  };
  for (const Case& c : cases) {
    auto origin = ValidateServerOrigin(c.address);
    ASSERT_FALSE(origin.ok()) << c.address << " gave " << origin.value();
    EXPECT_EQ(origin.error().text(), c.want) << c.address;
  }
}

TEST(OriginTest, LocalHostsAreLoopbackPrivateAndSharedAddressesOnly) {
  const std::vector<std::string> local = {"localhost",       "LocalHost",  "mcp.localhost",    "0.0.0.0",  "127.0.0.1",
                                          "127.255.255.255", "::1",        "::ffff:127.0.0.1", "10.0.0.1", "172.16.0.1",
                                          "192.168.0.1",     "100.64.0.0", "100.127.255.255",  "fc00::1",  "fdff::1"};
  const std::vector<std::string> remote = {"",           "example.com", "a.localhost", "localhost.",
                                           "0.0.0.1",    "::",          "128.0.0.1",   "172.15.255.255",
                                           "172.32.0.0", "192.169.0.1", "100.128.0.1", "169.254.169.254",
                                           "fe80::1",    "fe00::1",     "127.1",       "[::1]",
                                           "2001:db8::1"};
  for (const std::string& h : local) EXPECT_TRUE(isLocalHost(h)) << h;
  for (const std::string& h : remote) EXPECT_FALSE(isLocalHost(h)) << h;
}

}  // namespace
}  // namespace kelvor::remoteagent::device
