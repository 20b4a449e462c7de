// fetch_url beside the gateway clients' pool of idle connections: a fetch
// vets and pins every connection it makes, so it never takes a pooled one,
// even to a server the pool holds a connection to, and leaves none there.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "fetch_fixtures.h"
#include "http/dial.h"
#include "http/exchange.h"
#include "http/pool.h"
#include "http/tls_server.h"
#include "localtools/net/fetch.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
#include "testutil/test_certs.h"

namespace kelvor::localtools::net {
namespace {

using namespace std::chrono_literals;

base::Result<http::Conn> DialPlain(const base::Context& ctx, std::string_view network, std::string_view address) {
  static const http::Dialer dialer{5000ms, 0s, nullptr};
  return dialer.Dial(ctx, network, address);
}

TEST(FetchPoolTest, FetchesNeverTakeOrLeavePooledConnections) {
  testutil::TempDir dir;
  const testutil::TestCerts certs = testutil::MakeTestCerts(dir.path(), {}, {"127.0.0.1"});
  ASSERT_FALSE(certs.ca.empty());
  testutil::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
  http::testing::TlsServer srv(certs, /*http1=*/false);
  ASSERT_TRUE(srv.ok());

  // A gateway-style exchange leaves a connection to the server in the pool.
  http::ConnectionPool& pool = http::ConnectionPool::Process();
  http::Request warm;
  warm.url = http::ParsedURL::Parse(srv.URL("/gateway")).value();
  warm.pool = &pool;
  warm.dial = DialPlain;
  auto warmed = http::Exchange(base::Context::Background(), warm);
  ASSERT_TRUE(warmed.ok()) << warmed.error().text();
  const http::ConnectionPoolStats before = pool.Stats();
  ASSERT_GE(before.idle, 1u);

  testing::TempConfig config;
  for (const char* path : {"/fetch-1", "/fetch-2"}) {
    SCOPED_TRACE(path);
    FetchURLOptions opts;
    opts.URL = srv.URL(path);
    auto r = FetchURL(base::Context::Background(), config.manager(), opts);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Content.at(0).Text, fmt::format("[URL: {} | HTTP 200 | Content-Type: text/plain | Bytes: {}]\n{}",
                                                 srv.URL(path), std::string(path).size(), path));
  }
  // Each fetch opened a connection of its own and kept none.
  EXPECT_EQ(srv.ConnectionsBy("/fetch-2"), 3);
  EXPECT_TRUE(srv.WaitClosed(2));
  const http::ConnectionPoolStats after = pool.Stats();
  EXPECT_EQ(after.exchanges, before.exchanges);
  EXPECT_EQ(after.idle, before.idle);
}

}  // namespace
}  // namespace kelvor::localtools::net
