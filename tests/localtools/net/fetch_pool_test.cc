// The idle connections that fetches share, against loopback HTTPS servers
// that report every connection they accept and close: a fetch starts on a
// connection an earlier one left only when it was made for the same scheme,
// host, port, proxy, vetted addresses and private-network flag; the bounds
// (32 in all, 8 for one host) and the 30 s idle close; a redirect to a
// refused address is refused on a warm pool as on a cold one; and the
// gateway clients' pool is never touched. Tests that name addresses off the
// loopback network run in a network namespace of their own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "fetch_fixtures.h"
#include "http/dial.h"
#include "http/escape.h"
#include "http/exchange.h"
#include "http/netns.h"
#include "http/pool.h"
#include "http/tls_server.h"
#include "localtools/net/fetch.h"
#include "localtools/net/fetch_env.h"
#include "localtools/net/transfer.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
#include "testutil/test_certs.h"

namespace kelvor::localtools::net {
namespace {

using namespace std::chrono_literals;
using http::testing::TlsServer;
using testing::DialMap;
using testing::FakeResolver;
using testing::TempConfig;

base::Result<http::Conn> DialPlain(const base::Context& ctx, std::string_view network, std::string_view address) {
  static const http::Dialer dialer{5000ms, 0s, nullptr};
  return dialer.Dial(ctx, network, address);
}

std::string TextOf(const base::Result<mcp::CallToolResult>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  if (r->Content.size() != 1) return "blocks: " + std::to_string(r->Content.size());
  return r->Content[0].Text;
}

// The text of a 200 answer to `url`, which tls_server.mjs answers with its path.
std::string Answered(const std::string& url, const std::string& path) {
  return fmt::format("[URL: {} | HTTP 200 | Content-Type: text/plain | Bytes: {}]\n{}", url, path.size(), path);
}

// Certificates for every name the tests use, trusted while the fixture lives.
class FetchPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = testutil::MakeTestCerts(
        dir_.path(),
        {"public.test", "other.test", "rebind.test", "h1.test", "h2.test", "h3.test", "h4.test", "h5.test"},
        {"127.0.0.1"});
    ASSERT_FALSE(certs_.ca.empty());
    trust_.emplace("SSL_CERT_FILE", certs_.ca);
  }

  base::Result<mcp::CallToolResult> Fetch(const std::string& url, bool block_private, const FetchEnv& env) {
    TempConfig& cfg = block_private ? *blocking_ : open_;
    return FetchURLWithEnv(base::Context::Background(), cfg.manager(), FetchURLOptions{url}, env);
  }

  testutil::TempDir dir_;
  testutil::TestCerts certs_;
  std::optional<testutil::ScopedEnv> trust_;
  TempConfig open_;
  std::unique_ptr<TempConfig> blocking_ = TempConfig::Blocking();
};

TEST_F(FetchPoolTest, FetchesShareTheirOwnPoolNeverTheGatewayOne) {
  TlsServer srv(certs_, /*http1=*/false);
  ASSERT_TRUE(srv.ok());

  // A gateway-style exchange leaves a connection to the server in its pool.
  http::ConnectionPool& gateway = http::ConnectionPool::Process();
  http::Request warm;
  warm.url = http::ParsedURL::Parse(srv.URL("/gateway")).value();
  warm.pool = &gateway;
  warm.dial = DialPlain;
  auto warmed = http::Exchange(base::Context::Background(), warm);
  ASSERT_TRUE(warmed.ok()) << warmed.error().text();
  const http::ConnectionPoolStats gateway_before = gateway.Stats();
  ASSERT_GE(gateway_before.idle, 1u);
  const http::ConnectionPoolStats fetch_before = SharedFetchTransport().Stats();

  for (const char* path : {"/fetch-1", "/fetch-2", "/fetch-3"}) {
    SCOPED_TRACE(path);
    FetchURLOptions opts;
    opts.URL = srv.URL(path);
    EXPECT_EQ(TextOf(FetchURL(base::Context::Background(), open_.manager(), opts)), Answered(srv.URL(path), path));
  }
  // The fetches opened one connection of their own between them, and left
  // it in the fetch transport; the gateway's pool lent and kept nothing.
  EXPECT_EQ(srv.ConnectionsBy("/fetch-3"), 2);
  EXPECT_EQ(srv.Closed(), 0);
  const http::ConnectionPoolStats fetch_after = SharedFetchTransport().Stats();
  EXPECT_EQ(fetch_after.exchanges - fetch_before.exchanges, 3u);
  EXPECT_EQ(fetch_after.connections - fetch_before.connections, 1u);
  const http::ConnectionPoolStats gateway_after = gateway.Stats();
  EXPECT_EQ(gateway_after.exchanges, gateway_before.exchanges);
  EXPECT_EQ(gateway_after.idle, gateway_before.idle);
}

TEST_F(FetchPoolTest, AConnectionIsReusedOnlyForTheSameHostPortFlagAndVettedAddresses) {
  KELVOR_TEST_IN_OWN_NETNS();
  TlsServer a(certs_, /*http1=*/false), b(certs_, /*http1=*/true);
  ASSERT_TRUE(a.ok() && b.ok());
  FakeResolver resolver;
  // public.test moves to another public address and back, then comes in
  // both, in either order.
  resolver.AddSequence("public.test", {{"203.0.113.10"},
                                       {"203.0.113.10"},
                                       {"203.0.113.11"},
                                       {"203.0.113.10"},
                                       {"203.0.113.10"},
                                       {"203.0.113.10"},
                                       {"203.0.113.11", "203.0.113.10"},
                                       {"203.0.113.10", "203.0.113.11"}});
  resolver.Add("other.test", {"203.0.113.10"});
  DialMap dials;
  dials.Map("203.0.113.10", a.port());
  dials.Map("203.0.113.11", b.port());
  std::unique_ptr<http::ConnectionPool> pool = buildSafeFetchTransport();
  FetchEnv env = testing::TestEnv(resolver, dials);
  env.pool = pool.get();

  struct Step {
    const char* name;
    std::string url;
    bool block_private;
    std::vector<std::string> new_dials;  // what reached the dial, vetted, for this step
    int a_connections, b_connections;    // the servers' counts afterwards
  };
  const Step steps[] = {
      {"first", "https://public.test/1", true, {"203.0.113.10:443"}, 1, 0},
      {"again", "https://public.test/2", true, {}, 1, 0},
      {"resolved elsewhere", "https://public.test/3", true, {"203.0.113.11:443"}, 1, 1},
      {"back where it was", "https://public.test/4", true, {}, 1, 1},
      {"without the private-network flag", "https://public.test/5", false, {"203.0.113.10:443"}, 2, 1},
      {"another port", "https://public.test:8443/6", true, {"203.0.113.10:8443"}, 3, 1},
      {"another name for the address", "https://other.test/7", true, {"203.0.113.10:443"}, 4, 1},
      {"both addresses", "https://public.test/8", true, {"203.0.113.11:443"}, 4, 2},
      {"both, the other way round", "https://public.test/9", true, {}, 4, 2},
  };
  size_t dialled = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string path = s.url.substr(s.url.rfind('/'));
    EXPECT_EQ(TextOf(Fetch(s.url, s.block_private, env)), Answered(s.url, path));
    const std::vector<std::string> all = dials.Dials();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(dialled), all.end()), s.new_dials);
    dialled = all.size();
    EXPECT_EQ(a.Connections(), s.a_connections);
    EXPECT_EQ(b.Connections(), s.b_connections);
  }
  EXPECT_EQ(a.Closed() + b.Closed(), 0);
}

TEST_F(FetchPoolTest, ARedirectToARefusedAddressIsRefusedOnAWarmPool) {
  KELVOR_TEST_IN_OWN_NETNS();
  TlsServer srv(certs_, /*http1=*/false);
  ASSERT_TRUE(srv.ok());
  FakeResolver resolver;
  resolver.Add("public.test", {"203.0.113.10"});
  // Answers a public address while the pool warms up and for the redirecting
  // request, then a private one when the redirect is vetted.
  resolver.AddSequence("rebind.test", {{"203.0.113.10"}, {"203.0.113.10"}, {"10.0.0.5"}});
  // The refused addresses lead to the server too, so that a request let
  // through would show there.
  DialMap dials;
  dials.Map("203.0.113.10", srv.port());
  dials.Map("10.0.0.5", srv.port());
  dials.Map("127.0.0.1", srv.port());
  std::unique_ptr<http::ConnectionPool> pool = buildSafeFetchTransport();
  FetchEnv env = testing::TestEnv(resolver, dials);
  env.pool = pool.get();

  const std::string blocked = "[ERR_SSRF_BLOCKED] blocked metadata, private, or loopback IP address ";
  struct Case {
    std::string host;      // of the warm connection and the redirecting request
    std::string location;  // where the redirect points
    std::string want;      // the cause after "blocked unsafe redirect: "
  };
  const Case cases[] = {
      {"public.test", fmt::format("https://127.0.0.1:{}/loopback", srv.port()), blocked + "(127.0.0.1)"},
      {"public.test", "https://10.0.0.5/private", blocked + "(10.0.0.5)"},
      {"public.test", "http://169.254.169.254/latest/meta-data/", blocked + "(169.254.169.254)"},
      {"rebind.test", "https://rebind.test/rebound", blocked + "(10.0.0.5) for \"rebind.test\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const std::string warm = fmt::format("https://{}/warm", c.host);
    EXPECT_EQ(TextOf(Fetch(warm, true, env)), Answered(warm, "/warm"));
    const int connections = srv.Connections();
    const size_t dialled = dials.Dials().size();

    const std::string hop_path = "/302/" + http::QueryEscape(c.location);
    const std::string hop = fmt::format("https://{}{}", c.host, hop_path);
    EXPECT_EQ(TextOf(Fetch(hop, true, env)),
              fmt::format("error: fetch URL failed: Get \"{}\": blocked unsafe redirect: {}", c.location, c.want));
    // The redirect came on the warm connection; nothing more was dialled.
    EXPECT_EQ(srv.ConnectionsBy(hop_path), connections);
    EXPECT_EQ(dials.Dials().size(), dialled);
  }
  for (const base::json::Value& req : srv.Requests()) {
    const std::string path = req.Find("path")->as_string();
    EXPECT_TRUE(path == "/warm" || path.starts_with("/302/")) << path;
  }
}

// Runs `n` fetches of `host` at once (tls_server.mjs holds each answer until
// all of them arrived), so that `n` connections are open together.
void FetchTogether(const FetchEnv& env, TempConfig& cfg, const std::string& host, int n) {
  std::vector<std::string> got(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&, i] {
      const std::string url = fmt::format("https://{}/hold/{}/{}", host, n, i);
      got[i] = TextOf(FetchURLWithEnv(base::Context::Background(), cfg.manager(), FetchURLOptions{url}, env));
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < n; i++) {
    const std::string path = fmt::format("/hold/{}/{}", n, i);
    EXPECT_EQ(got[i], Answered(fmt::format("https://{}{}", host, path), path));
  }
}

TEST_F(FetchPoolTest, ThePoolKeepsEightIdleConnectionsForAHostAndThirtyTwoInAll) {
  TlsServer srv(certs_, /*http1=*/true);
  ASSERT_TRUE(srv.ok());
  FakeResolver resolver;
  DialMap dials;
  dials.Map("127.0.0.1", srv.port());
  for (int h = 1; h <= 5; h++) resolver.Add(fmt::format("h{}.test", h), {"127.0.0.1"});
  std::unique_ptr<http::ConnectionPool> pool = buildSafeFetchTransport();
  FetchEnv env = testing::TestEnv(resolver, dials);
  env.pool = pool.get();

  // Ten at once to one host: eight are kept, two are closed.
  FetchTogether(env, open_, "h1.test", 10);
  EXPECT_EQ(pool->Stats().idle, 8u);
  EXPECT_TRUE(srv.WaitClosed(2));
  // Eight at once to each of four more hosts: the eight that were idle the
  // longest (h1's) go to make room.
  for (int h = 2; h <= 5; h++) FetchTogether(env, open_, fmt::format("h{}.test", h), 8);
  EXPECT_EQ(pool->Stats().idle, 32u);
  EXPECT_TRUE(srv.WaitClosed(10));
  EXPECT_EQ(srv.Closed(), 10);
  EXPECT_EQ(srv.Connections(), 42);

  // h5's are reused; h1 has none left.
  EXPECT_EQ(TextOf(Fetch("https://h5.test/again", false, env)), Answered("https://h5.test/again", "/again"));
  EXPECT_EQ(srv.ConnectionsBy("/again"), 42);
  EXPECT_EQ(TextOf(Fetch("https://h1.test/anew", false, env)), Answered("https://h1.test/anew", "/anew"));
  EXPECT_EQ(srv.ConnectionsBy("/anew"), 43);
  EXPECT_EQ(pool->Stats().idle, 32u);
}

TEST_F(FetchPoolTest, AnIdleConnectionClosesAfterThirtySeconds) {
  TlsServer srv(certs_, /*http1=*/false);
  ASSERT_TRUE(srv.ok());
  FakeResolver resolver;
  resolver.Add("public.test", {"127.0.0.1"});
  DialMap dials;
  dials.Map("127.0.0.1", srv.port());
  std::atomic<int64_t> now_ms{0};
  std::unique_ptr<http::ConnectionPool> pool =
      buildSafeFetchTransport([&] { return base::Clock::time_point(std::chrono::milliseconds(now_ms.load())); });
  FetchEnv env = testing::TestEnv(resolver, dials);
  env.pool = pool.get();
  auto fetch = [&](const std::string& path) {
    const std::string url = "https://public.test" + path;
    EXPECT_EQ(TextOf(Fetch(url, false, env)), Answered(url, path));
  };

  fetch("/1");
  now_ms = 29999;
  EXPECT_EQ(pool->CloseExpired(), 0u);
  fetch("/2");
  EXPECT_EQ(srv.ConnectionsBy("/2"), 1);

  // Idle since the second fetch: 30 s later it is closed.
  now_ms = 29999 + 30000;
  EXPECT_EQ(pool->CloseExpired(), 1u);
  EXPECT_TRUE(srv.WaitClosed(1));
  EXPECT_EQ(pool->Stats().idle, 0u);
  fetch("/3");
  EXPECT_EQ(srv.ConnectionsBy("/3"), 2);
}

}  // namespace
}  // namespace kelvor::localtools::net
