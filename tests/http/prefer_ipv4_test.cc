// The IPv4-first dialer: which attempts it makes by network and preference,
// the bound of the IPv4 attempt, and a real dial.
#include "http/prefer_ipv4.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "http/http_server.h"
#include "testutil/scoped_env.h"

namespace kelvor::http {
namespace {

using std::chrono::seconds;
using testing::HttpRequest;
using testing::HttpServer;
using testutil::ScopedEnv;

TEST(PreferIPv4Test, AttemptsByNetworkAndPreference) {
  struct Case {
    std::string name, network;
    bool prefer_ipv6, v4_works;
    std::vector<std::string> want;
    std::string want_error;  // "" when the last attempt answers
  };
  const std::vector<Case> cases = {
      {"v4 answers", "tcp", false, true, {"tcp4"}, ""},
      {"v4 fails, then as asked", "tcp", false, false, {"tcp4", "tcp"}, ""},
      {"KELVOR_PREFER_IPV6=1", "tcp", true, true, {"tcp"}, ""},
      {"tcp6 as asked", "tcp6", false, true, {"tcp6"}, ""},
      {"tcp4 as asked", "tcp4", false, false, {"tcp4"}, "v4 down"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    DialFunc dial = [&](const base::Context&, std::string_view network,
                        std::string_view address) -> base::Result<Conn> {
      seen.emplace_back(network);
      EXPECT_EQ(address, "gw.test:443");
      if (network == "tcp4" && !c.v4_works) return base::Error::New("v4 down");
      return Conn();
    };
    auto conn = internal::DialPreferIPv4(base::Context::Background(), c.network, "gw.test:443", dial, c.prefer_ipv6);
    EXPECT_EQ(seen, c.want) << c.name;
    EXPECT_EQ(conn.ok() ? "" : conn.error().text(), c.want_error) << c.name;
  }
}

TEST(PreferIPv4Test, FirstAttemptIsBoundedUnlessTheDeadlineIsNear) {
  using std::chrono::milliseconds;
  internal::PreferIPv4Timing quick{milliseconds(200), milliseconds(6000)};
  std::vector<std::string> seen;
  // The IPv4 attempt hangs until its context ends.
  DialFunc dial = [&](const base::Context& ctx, std::string_view network, std::string_view) -> base::Result<Conn> {
    seen.emplace_back(network);
    if (network == "tcp4") {
      ctx.WaitFor(seconds(10));
      return base::Error::Wrap("dial tcp4", ctx.Err());
    }
    return Conn();
  };
  auto start = std::chrono::steady_clock::now();
  base::ScopedContext far = base::Context::WithTimeout(base::Context::Background(), seconds(30));
  EXPECT_TRUE(internal::DialPreferIPv4(far, "tcp", "gw.test:443", dial, false, quick).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  EXPECT_EQ(seen, (std::vector<std::string>{"tcp4", "tcp"}));
  far.Cancel();

  // A caller deadline this close keeps its context for the IPv4 attempt,
  // and the attempt's failure at the caller's end is the answer.
  seen.clear();
  base::ScopedContext near = base::Context::WithTimeout(base::Context::Background(), milliseconds(300));
  auto r = internal::DialPreferIPv4(near, "tcp", "gw.test:443", dial, false, quick);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial tcp4: context deadline exceeded");
  EXPECT_EQ(seen, std::vector<std::string>{"tcp4"});
  near.Cancel();
}

TEST(PreferIPv4Test, EnvironmentAndARealDial) {
  for (const auto& [value, prefer] :
       std::map<std::string, bool>{{"1", true}, {" 1", false}, {"true", false}, {"0", false}}) {
    ScopedEnv env("KELVOR_PREFER_IPV6", value.c_str());
    EXPECT_EQ(internal::PreferIPv6FromEnv(), prefer) << '"' << value << '"';
  }
  HttpServer srv([](const HttpRequest&, HttpServer::Conn& c) { c.Write(HttpServer::Response(200, "text/plain", "")); });
  for (const char* v6 : {"0", "1"}) {
    ScopedEnv env("KELVOR_PREFER_IPV6", v6);
    auto conn = DialContextPreferIPv4(base::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(srv.port()));
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_TRUE(conn->valid());
  }
}

}  // namespace
}  // namespace kelvor::http
