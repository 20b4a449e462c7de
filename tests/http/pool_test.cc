// The pool of idle connections behind exchanges that name it, against a
// loopback HTTPS server (HTTP/2, or HTTP/1.1 alone) that reports every
// connection it accepts and closes: reuse, exclusive use under concurrency,
// the bounds, the idle time-out, and that a request made under other rules
// (another dial hook, host, proxy or TLS trust, or no pool) never takes a
// pooled connection.
#include "http/pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "http/dial.h"
#include "http/exchange.h"
#include "http/ipaddr.h"
#include "http/netns.h"
#include "http/node_server.h"
#include "http/proxy.h"
#include "http/tls_server.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
#include "testutil/test_certs.h"

namespace kelvor::http {
namespace {

using namespace std::chrono_literals;
using testing::NodeServer;
using testing::TlsServer;

// Two plain dial functions that do the same: a pool must still keep their
// connections apart.
base::Result<Conn> DialOne(const base::Context& ctx, std::string_view network, std::string_view address) {
  static const Dialer dialer{5000ms, 0s, nullptr};
  return dialer.Dial(ctx, network, address);
}
base::Result<Conn> DialTwo(const base::Context& ctx, std::string_view network, std::string_view address) {
  return DialOne(ctx, network, address);
}

struct GetOptions {
  DialFunc dial = DialOne;
  const ProxyConfig* proxies = nullptr;
  std::vector<Pin> pins{};
  std::string method = "GET";
  HeaderList headers{};
  std::optional<std::string> body{};
  std::string pool_identity{};
};

base::Result<Response> Get(ConnectionPool* pool, const std::string& url, GetOptions o = {}) {
  Request r;
  auto parsed = ParsedURL::Parse(url);
  if (!parsed.ok()) return parsed.error();
  r.url = std::move(parsed).value();
  r.pool = pool;
  r.dial = std::move(o.dial);
  r.proxies = o.proxies;
  r.pins = std::move(o.pins);
  r.method = std::move(o.method);
  r.headers = std::move(o.headers);
  r.body = std::move(o.body);
  r.pool_identity = std::move(o.pool_identity);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto resp = Exchange(ctx, r);
  cancel();
  return resp;
}

// The request for `path` came back whole.
void ExpectAnswered(const base::Result<Response>& r, const std::string& path) {
  ASSERT_TRUE(r.ok()) << path << ": " << r.error().text();
  EXPECT_EQ(r->status, 200) << path;
  EXPECT_EQ(r->body, path);
  EXPECT_TRUE(r->body_error.ok()) << path << ": " << r->body_error.text();
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = testutil::MakeTestCerts(dir_.path(), {"localhost"}, {"127.0.0.1"});
    ASSERT_FALSE(certs_.ca.empty());
    trust_.emplace("SSL_CERT_FILE", certs_.ca);
  }

  testutil::TempDir dir_;
  testutil::TestCerts certs_;
  std::optional<testutil::ScopedEnv> trust_;
};

TEST_F(PoolTest, SequentialRequestsReuseOneConnection) {
  for (bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    TlsServer srv(certs_, http1);
    ASSERT_TRUE(srv.ok());
    ConnectionPool pool;
    ExpectAnswered(Get(&pool, srv.URL("/warm")), "/warm");
    constexpr int kRequests = 50;
    for (int i = 0; i < kRequests; i++) {
      const std::string path = fmt::format("/r{}", i);
      ExpectAnswered(Get(&pool, srv.URL(path)), path);
    }
    // After the warm-up, no request opened a connection.
    EXPECT_EQ(srv.ConnectionsBy(fmt::format("/r{}", kRequests - 1)), 1);
    const ConnectionPoolStats stats = pool.Stats();
    EXPECT_EQ(stats.exchanges, kRequests + 1u);
    EXPECT_EQ(stats.connections, 1u);
    EXPECT_EQ(stats.idle, 1u);
    for (const base::json::Value& req : srv.Requests()) {
      EXPECT_EQ(req.Find("alpn")->as_string(), http1 ? "http/1.1" : "h2");
    }
  }
}

TEST_F(PoolTest, ConcurrentExchangesNeverShareAConnection) {
  TlsServer srv(certs_, /*http1=*/false);
  ASSERT_TRUE(srv.ok());
  ConnectionPool pool;
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::vector<base::Result<Response>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) got[t].push_back(Get(&pool, srv.URL(fmt::format("/t{}/{}", t, i))));
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kEach; i++) ExpectAnswered(got[t][i], fmt::format("/t{}/{}", t, i));
  }
  ASSERT_TRUE(srv.WaitRequests(kThreads * kEach));
  const std::vector<base::json::Value> requests = srv.Requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kEach));
  // HTTP/2 could carry them side by side on one connection; each exchange
  // has its connection to itself.
  for (const base::json::Value& req : requests) {
    EXPECT_EQ(req.Find("active")->as_double(), 1) << req.Find("path")->as_string();
  }
  // No more connections than exchanges ever ran at once, all of them kept.
  const ConnectionPoolStats stats = pool.Stats();
  EXPECT_LE(stats.connections, static_cast<uint64_t>(kThreads));
  EXPECT_EQ(stats.idle, stats.connections);
  EXPECT_EQ(srv.Closed(), 0);
}

// Runs `n` requests to srv at once (their paths hold each answer until all
// of them arrived), so that `n` connections are open together.
void RunTogether(ConnectionPool* pool, TlsServer& srv, int n, const std::string& tag) {
  std::vector<std::thread> threads;
  std::vector<base::Result<Response>> got(n, base::Error::New("not run"));
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&, i] { got[i] = Get(pool, srv.URL(fmt::format("/hold/{}/{}{}", n, tag, i))); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < n; i++) ExpectAnswered(got[i], fmt::format("/hold/{}/{}{}", n, tag, i));
}

TEST_F(PoolTest, TheBoundsCloseTheSurplus) {
  const ConnectionPoolOptions defaults;
  EXPECT_EQ(defaults.max_idle, 64u);
  EXPECT_EQ(defaults.max_idle_per_host, 16u);
  EXPECT_EQ(defaults.idle_timeout, 90s);

  ConnectionPoolOptions small;
  small.max_idle = 3;
  small.max_idle_per_host = 2;
  ConnectionPool pool(small);
  TlsServer a(certs_, /*http1=*/true), b(certs_, /*http1=*/false);
  ASSERT_TRUE(a.ok() && b.ok());

  // Three at once to one host: two are kept, the third is closed.
  RunTogether(&pool, a, 3, "a");
  EXPECT_EQ(pool.Stats().idle, 2u);
  EXPECT_TRUE(a.WaitClosed(1));
  // Two more to another host: the one idle the longest goes.
  RunTogether(&pool, b, 2, "b");
  EXPECT_EQ(pool.Stats().idle, 3u);
  EXPECT_TRUE(a.WaitClosed(2));
  EXPECT_EQ(b.Closed(), 0);
  // What is left is reused.
  ExpectAnswered(Get(&pool, a.URL("/again")), "/again");
  ExpectAnswered(Get(&pool, b.URL("/again")), "/again");
  EXPECT_EQ(a.ConnectionsBy("/again"), 3);
  EXPECT_EQ(b.ConnectionsBy("/again"), 2);
  EXPECT_EQ(pool.Stats().idle, 3u);
}

TEST_F(PoolTest, IdleConnectionsCloseAfterTheTimeout) {
  std::atomic<int64_t> now_ms{0};
  ConnectionPoolOptions o;
  o.now = [&] { return base::Clock::time_point(std::chrono::milliseconds(now_ms.load())); };
  ConnectionPool pool(o);
  TlsServer srv(certs_, /*http1=*/false);
  ASSERT_TRUE(srv.ok());

  ExpectAnswered(Get(&pool, srv.URL("/1")), "/1");
  now_ms = 89999;
  EXPECT_EQ(pool.CloseExpired(), 0u);
  ExpectAnswered(Get(&pool, srv.URL("/2")), "/2");
  EXPECT_EQ(srv.ConnectionsBy("/2"), 1);

  // Idle since the second request: 90 s later it is closed.
  now_ms = 89999 + 90000;
  EXPECT_EQ(pool.CloseExpired(), 1u);
  EXPECT_TRUE(srv.WaitClosed(1));
  EXPECT_EQ(pool.Stats().idle, 0u);
  ExpectAnswered(Get(&pool, srv.URL("/3")), "/3");
  EXPECT_EQ(srv.ConnectionsBy("/3"), 2);

  // An expired connection is never taken, even before anything closed it.
  now_ms += 90000;
  ExpectAnswered(Get(&pool, srv.URL("/4")), "/4");
  EXPECT_EQ(srv.ConnectionsBy("/4"), 3);
  EXPECT_TRUE(srv.WaitClosed(2));
  EXPECT_EQ(pool.Stats().idle, 1u);
}

TEST_F(PoolTest, ThePoolClosesIdleConnectionsOnItsOwn) {
  ConnectionPoolOptions o;
  o.idle_timeout = 20ms;
  ConnectionPool pool(o);
  TlsServer srv(certs_, /*http1=*/true);
  ASSERT_TRUE(srv.ok());
  ExpectAnswered(Get(&pool, srv.URL("/1")), "/1");
  // Nothing else happens: the pool's own thread closes it.
  EXPECT_TRUE(srv.WaitClosed(1));
  EXPECT_EQ(pool.Stats().idle, 0u);
}

TEST_F(PoolTest, OnlyTheSameKindOfRequestTakesAPooledConnection) {
  TlsServer srv(certs_, /*http1=*/false);
  ASSERT_TRUE(srv.ok());
  ConnectionPool pool;
  const std::string ca_copy = dir_.Sub("ca-copy.pem");
  std::filesystem::copy_file(certs_.ca, ca_copy);
  std::atomic<int> closure_dials{0};
  const DialFunc closure = [&](const base::Context& ctx, std::string_view network, std::string_view address) {
    closure_dials++;
    return DialOne(ctx, network, address);
  };

  struct Step {
    const char* name;
    std::string host = "127.0.0.1";
    GetOptions get{};
    bool pooled = true;
    const char* ca = nullptr;  // SSL_CERT_FILE for the request; null: the test CA
    int connections;           // the server's count once it has the request
    size_t idle;               // the pool's afterwards
  };
  const Step steps[] = {
      {.name = "first", .connections = 1, .idle = 1},
      {.name = "another dial function", .get = {.dial = DialTwo}, .connections = 2, .idle = 2},
      {.name = "a dial closure", .get = {.dial = closure}, .connections = 3, .idle = 2},
      {.name = "no pool", .pooled = false, .connections = 4, .idle = 2},
      {.name = "another host name", .host = "localhost", .connections = 5, .idle = 3},
      {.name = "pinned names", .get = {.pins = {Pin{"other.test", 443, {}}}}, .connections = 6, .idle = 3},
      {.name = "another CA file", .ca = ca_copy.c_str(), .connections = 7, .idle = 4},
      {.name = "the first again", .connections = 7, .idle = 4},
      {.name = "the second again", .get = {.dial = DialTwo}, .connections = 7, .idle = 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::optional<testutil::ScopedEnv> ca;
    if (s.ca != nullptr) ca.emplace("SSL_CERT_FILE", s.ca);
    std::string path = fmt::format("/{}", s.name);
    std::replace(path.begin(), path.end(), ' ', '-');
    ExpectAnswered(Get(s.pooled ? &pool : nullptr, srv.URL(path, s.host), s.get), path);
    EXPECT_EQ(srv.ConnectionsBy(path), s.connections);
    EXPECT_EQ(pool.Stats().idle, s.idle);
  }
  EXPECT_EQ(closure_dials.load(), 1);
  // The connections of the closure, of the request without a pool and of the
  // pinned one were not kept.
  EXPECT_TRUE(srv.WaitClosed(3));

  // Without the test CA the server cannot be verified, and no connection
  // verified under it is lent to the request.
  {
    testutil::ScopedEnv untrusting("SSL_CERT_FILE", std::nullopt);
    auto r = Get(&pool, srv.URL("/untrusted"));
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(srv.WaitConnections(8));
  }
  EXPECT_EQ(pool.Stats().idle, 4u);
}

// A dial hook that is not a plain function, with pinned names, shares
// connections under the name its caller gives it: only with the same name
// and the same pinned address sets (in any order).
TEST_F(PoolTest, ANamedDialHookSharesConnectionsForTheSamePins) {
  TlsServer srv(certs_, /*http1=*/false);
  ASSERT_TRUE(srv.ok());
  ConnectionPool pool;
  std::atomic<int> dials{0};
  const DialFunc closure = [&](const base::Context& ctx, std::string_view network, std::string_view address) {
    dials++;
    return DialOne(ctx, network, address);
  };
  const uint16_t port = srv.port();
  auto pins = [&](std::vector<std::string> addrs) {
    Pin p{"localhost", port, {}};
    for (const std::string& a : addrs) p.addrs.push_back(*IPAddr::Parse(a));
    return std::vector<Pin>{p};
  };
  struct Step {
    const char* name;
    std::string identity;
    std::vector<std::string> addrs;
    int connections;  // the server's count once it has the request
  };
  const Step steps[] = {
      {"first", "one", {"127.0.0.1"}, 1},
      {"again", "one", {"127.0.0.1"}, 1},
      {"another name", "two", {"127.0.0.1"}, 2},
      {"other addresses", "one", {"127.0.0.1", "127.0.0.2"}, 3},
      {"the same, the other way round", "one", {"127.0.0.2", "127.0.0.1"}, 3},
      {"the first again", "one", {"127.0.0.1"}, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::string path = fmt::format("/{}", s.name);
    std::replace(path.begin(), path.end(), ' ', '-');
    std::replace(path.begin(), path.end(), ',', '-');
    ExpectAnswered(
        Get(&pool, srv.URL(path, "localhost"), {.dial = closure, .pins = pins(s.addrs), .pool_identity = s.identity}),
        path);
    EXPECT_EQ(srv.ConnectionsBy(path), s.connections);
  }
  EXPECT_EQ(dials.load(), 3);
  EXPECT_EQ(pool.Stats().idle, 3u);
}

// libcurl would send a request again on a fresh connection when a reused
// one breaks before the answer; whether the first was acted on is unknown,
// so it fails as it does on a fresh connection, whatever its method.
TEST_F(PoolTest, ARequestIsNeverSentTwice) {
  struct Case {
    const char* name;
    GetOptions get{};
    bool pooled = true;
  };
  const Case cases[] = {
      {"post", {.method = "POST", .body = "x"}},
      {"delete", {.method = "DELETE"}},
      {"keyed", {.method = "POST", .headers = {{"Idempotency-Key", "k1"}}, .body = "x"}},
      {"get"},
      {"get-fresh", {}, false},
  };
  // HTTP/1.1: over HTTP/2 a cut stream fails the exchange in libcurl itself.
  TlsServer srv(certs_, /*http1=*/true);
  ASSERT_TRUE(srv.ok());
  ConnectionPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPool* const use = c.pooled ? &pool : nullptr;
    // On a connection that the server cuts when the request arrives: a
    // pooled one, or a fresh one.
    const std::string warm = fmt::format("/warm-{}", c.name), after = fmt::format("/after-{}", c.name);
    ExpectAnswered(Get(use, srv.URL(warm)), warm);
    const std::string path = fmt::format("/drop-once/{}", c.name);
    auto r = Get(use, srv.URL(path), c.get);
    EXPECT_EQ(r.ok() ? "answered" : r.error().text(), "Empty reply from server");
    ExpectAnswered(Get(use, srv.URL(after)), after);
    // The server reports requests in order: once it told of the last one,
    // it told of every try before it.
    ASSERT_GE(srv.ConnectionsBy(after), 1);
    size_t sent = 0;
    for (const base::json::Value& req : srv.Requests()) sent += req.Find("path")->as_string() == path;
    EXPECT_EQ(sent, 1u);
  }
}

TEST(PoolNetnsTest, AProxiedRequestNeverTakesADirectConnection) {
  KELVOR_TEST_IN_OWN_NETNS();
  // Loopback targets are never proxied: the server takes an address of its
  // own inside the test's namespace.
  constexpr const char* kServerAddress = "10.77.0.1";
  testing::AddLoopbackAddress(kServerAddress);
  testutil::TempDir dir;
  const testutil::TestCerts certs = testutil::MakeTestCerts(dir.path(), {}, {kServerAddress});
  ASSERT_FALSE(certs.ca.empty());
  testutil::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
  TlsServer srv(certs, /*http1=*/false, kServerAddress);
  NodeServer proxy("connect_proxy.mjs", {});
  ASSERT_TRUE(srv.ok() && proxy.ok());
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  const ProxyConfig via = ProxyConfig::FromEnvironment(
      [&](const char* name) { return std::string(name) == "HTTPS_PROXY" ? proxy_url : std::string(); });

  ConnectionPool pool;
  struct Step {
    const char* path;
    bool proxied;
    int connections;  // the server's
    size_t tunnels;   // the proxy's
  };
  const Step steps[] = {
      {"/direct", false, 1, 0},
      {"/proxied", true, 2, 1},
      {"/proxied-again", true, 2, 1},
      {"/direct-again", false, 2, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.path);
    ExpectAnswered(Get(&pool, srv.URL(s.path, kServerAddress), {.proxies = s.proxied ? &via : nullptr}), s.path);
    EXPECT_EQ(srv.ConnectionsBy(s.path), s.connections);
    EXPECT_EQ(proxy.Events("connect").size(), s.tunnels);
  }
  EXPECT_EQ(pool.Stats().idle, 2u);
}

}  // namespace
}  // namespace kelvor::http
