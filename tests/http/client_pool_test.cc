// The gateway clients over a loopback HTTPS server: every client that
// NewNoRedirectHTTPClient makes shares one pool of idle connections, so
// that requests after the first take no new connection, whichever client
// sends them; a client with a dial of its own never takes one of them.
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "http/client.h"
#include "http/prefer_ipv4.h"
#include "http/tls_server.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
#include "testutil/test_certs.h"

namespace kelvor::http {
namespace {

using namespace std::chrono_literals;

// A client as the update command makes it: its own redirect rule.
HTTPClient UpdateStyleClient() {
  HTTPClientOptions o;
  o.timeout = 60s;
  o.check_redirect = [](const ParsedURL&, const std::vector<ParsedURL>&) { return base::Error::New("no redirect"); };
  return HTTPClient(std::move(o));
}

TEST(ClientPoolTest, GatewayClientsShareTheirIdleConnections) {
  testutil::TempDir dir;
  const testutil::TestCerts certs = testutil::MakeTestCerts(dir.path(), {"localhost"}, {"127.0.0.1"});
  ASSERT_FALSE(certs.ca.empty());
  testutil::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
  testing::TlsServer srv(certs, /*http1=*/false);
  ASSERT_TRUE(srv.ok());

  // Clients as the channel, a status probe, the pairing and the update
  // command make them (the
  // loopback gateway is reached directly with or without the proxy switch).
  const HTTPClient clients[] = {
      NewNoRedirectHTTPClient(20s, [](const ResponseHead&) {}),
      NewNoRedirectHTTPClient(5s, nullptr),
      NewNoRedirectHTTPClientWithOptions(30s, nullptr, /*no_proxy=*/true),
      UpdateStyleClient(),
  };
  constexpr int kRequests = 30;
  for (int i = 0; i < kRequests; i++) {
    const std::string path = fmt::format("/r{}", i);
    auto req = NewHTTPRequest("GET", srv.URL(path));
    ASSERT_TRUE(req.ok()) << req.error().text();
    auto resp = clients[i % std::size(clients)].Do(base::Context::Background(), *req);
    ASSERT_TRUE(resp.ok()) << path << ": " << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, path);
  }
  EXPECT_EQ(srv.ConnectionsBy(fmt::format("/r{}", kRequests - 1)), 1);

  // A client that dials by itself is not handed the gateway's connection.
  HTTPClientOptions own;
  own.timeout = 20s;
  own.dial = [](const base::Context& ctx, std::string_view network, std::string_view address) {
    return DialContextPreferIPv4(ctx, network, address);
  };
  auto req = NewHTTPRequest("GET", srv.URL("/own-dial"));
  ASSERT_TRUE(req.ok());
  auto resp = HTTPClient(std::move(own)).Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(srv.ConnectionsBy("/own-dial"), 2);
}

}  // namespace
}  // namespace kelvor::http
