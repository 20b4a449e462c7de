#include "http/proxy.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/url.h"

namespace kelvor::http {
namespace {

ProxyConfig FromVars(std::map<std::string, std::string> vars) {
  return ProxyConfig::FromEnvironment([vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

// The proxy text for `url`, "direct", or "error: ...".
std::string Choice(const ProxyConfig& cfg, const std::string& url) {
  auto u = ParsedURL::Parse(url);
  if (!u.ok()) return "bad url";
  auto p = cfg.ProxyFor(*u);
  if (!p.ok()) return "error: " + p.error().text();
  return p->has_value() ? (*p)->text : "direct";
}

TEST(ProxyConfigTest, ChoosesByScheme) {
  auto cfg = FromVars({{"HTTP_PROXY", "http://p1.test:3128"}, {"https_proxy", "p2.test:8443"}});
  EXPECT_EQ(Choice(cfg, "http://example.com/"), "http://p1.test:3128/");
  EXPECT_EQ(Choice(cfg, "https://example.com/"), "http://p2.test:8443/");
  // No https proxy means a direct https connection, not the http proxy.
  EXPECT_EQ(Choice(FromVars({{"HTTP_PROXY", "p1.test:1"}}), "https://example.com/"), "direct");
  EXPECT_EQ(Choice(ProxyConfig(), "http://example.com/"), "direct");
}

TEST(ProxyConfigTest, UpperCaseVariableWinsAndPortsDefaultByScheme) {
  auto cfg = FromVars({{"HTTP_PROXY", "upper.test"}, {"http_proxy", "lower.test"}});
  EXPECT_EQ(Choice(cfg, "http://example.com/"), "http://upper.test:80/");
  EXPECT_EQ(Choice(FromVars({{"http_proxy", "lower.test"}}), "http://example.com/"), "http://lower.test:80/");
  EXPECT_EQ(Choice(FromVars({{"HTTP_PROXY", "https://p.test"}}), "http://e.test/"), "https://p.test:443/");
  EXPECT_EQ(Choice(FromVars({{"HTTP_PROXY", "socks5h://p.test"}}), "http://e.test/"), "socks5h://p.test:1080/");
  EXPECT_EQ(Choice(FromVars({{"HTTP_PROXY", "ftp://p.test"}}), "http://e.test/"),
            "error: unsupported proxy scheme \"ftp\"");
}

TEST(ProxyConfigTest, LoopbackIsNeverProxied) {
  auto cfg = FromVars({{"HTTP_PROXY", "p.test:3128"}});
  for (std::string url : {"http://localhost:8080/", "http://LOCALHOST/", "http://127.0.0.1/", "http://127.9.9.9:81/",
                          "http://[::1]:80/", "http://[::ffff:127.0.0.1]/", "http://0177.0.0.1/"}) {
    EXPECT_EQ(Choice(cfg, url), "direct") << url;
  }
  EXPECT_EQ(Choice(cfg, "http://10.0.0.1/"), "http://p.test:3128/");
}

TEST(ProxyConfigTest, NoProxyExceptions) {
  auto cfg = FromVars({{"HTTP_PROXY", "p.test:3128"},
                       {"NO_PROXY",
                        " Example.com , .sub.test,*.star.test, 10.0.0.0/8, 192.168.1.5, "
                        "host.test:8080, [2001:db8::1]:81, 2001:db8:1::/48"}});
  struct Case {
    std::string url;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"http://example.com/", true},     {"http://www.example.com/", true},  {"http://notexample.com/", false},
      {"http://sub.test/", false},       {"http://a.sub.test/", true},       {"http://star.test/", false},
      {"http://a.star.test/", true},     {"http://10.2.3.4/", true},         {"http://11.2.3.4/", false},
      {"http://192.168.1.5/", true},     {"http://192.168.1.6/", false},     {"http://host.test:8080/", true},
      {"http://host.test/", false},      {"http://[2001:db8::1]:81/", true}, {"http://[2001:db8::1]:82/", false},
      {"http://[2001:db8:1::9]/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Choice(cfg, c.url) == "direct", c.direct) << c.url;
  EXPECT_EQ(Choice(FromVars({{"HTTP_PROXY", "p.test"}, {"no_proxy", "*"}}), "http://any.test/"), "direct");
}

}  // namespace
}  // namespace kelvor::http
