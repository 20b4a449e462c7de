/*
 * Tests host:port splitting and joining, and Dialer as driven by its resolve hook. The hook is a
 * lambda, so no real DNS is used. Dialer keeps only the addresses of the family the network name
 * asks for and tries them in resolver order. Each failure is checked against exact Go-style error
 * text that names the network and the address.
 */
#include "http/dial.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "http/hostport.h"
#include "http/http_server.h"

namespace kelvor::http {
namespace {

// An IPv6 host needs brackets when a port follows. An unbracketed "::1:80" is refused for too many
// colons, and an empty host before the colon is accepted.
TEST(HostPortTest, SplitsAndJoins) {
  struct Case {
    std::string in, host, port, error;
  };
  const std::vector<Case> cases = {
      {"h.test:80", "h.test", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {":8080", "", "8080", ""},
      {"h.test", "", "", "address h.test: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
  };
  for (const auto& c : cases) {
    std::string host, port;
    base::Error err = SplitHostPort(c.in, &host, &port);
    EXPECT_EQ(err.text(), c.error) << c.in;
    if (err.ok()) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h.test", "80"), "h.test:80");
}

TEST(DialerTest, ConnectsInResolverOrderWithinTheFamilyAsked) {
  testing::HttpServer srv([](const testing::HttpRequest&, testing::HttpServer::Conn&) {});
  // A port nothing listens on: bound, never listened.
  int unused = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is bound to loopback with port 0 but never listens, so the kernel picks a port that
  // refuses every connection. getsockname reads that port back into a.
  ASSERT_EQ(bind(unused, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(unused, reinterpret_cast<sockaddr*>(&a), &len);
  std::string dead_port = std::to_string(ntohs(a.sin_port));

  Dialer d;
  d.timeout = std::chrono::seconds(5);
  d.resolve = [](const base::Context&, const std::string& host) -> base::Result<std::vector<IPAddr>> {
    if (host == "v6only.test") return std::vector<IPAddr>{*IPAddr::Parse("::1")};
    if (host == "both.test") return std::vector<IPAddr>{*IPAddr::Parse("::1"), IPAddr::V4(127, 0, 0, 1)};
    return base::Error::New("lookup " + host + ": no such host");
  };
  auto bg = base::Context::Background();
  std::string port = std::to_string(srv.port());
  // both.test resolves to ::1 first. tcp4 must skip it and reach the IPv4 server on 127.0.0.1.
  EXPECT_TRUE(d.Dial(bg, "tcp4", "both.test:" + port).ok());
  EXPECT_TRUE(d.Dial(bg, "tcp", "127.0.0.1:" + port).ok());
  // v6only.test has no IPv4 address, so tcp4 has nothing to try and fails before any connect.
  EXPECT_EQ(d.Dial(bg, "tcp4", "v6only.test:" + port).error().text(),
            "dial tcp4: address v6only.test: no suitable address found");
  EXPECT_EQ(d.Dial(bg, "tcp", "nowhere.test:1").error().text(), "dial tcp: lookup nowhere.test: no such host");
  EXPECT_EQ(d.Dial(bg, "udp", "h:1").error().text(), "dial udp: unknown network udp");
  EXPECT_EQ(d.Dial(bg, "tcp", "h").error().text(), "dial tcp: address h: missing port in address");
  EXPECT_EQ(d.Dial(bg, "tcp4", "127.0.0.1:" + dead_port).error().text(),
            "dial tcp 127.0.0.1:" + dead_port + ": connect: connection refused");

  // The context is canceled before Dial runs, so even a reachable address fails, and the error
  // carries kind kCanceled.
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  cancel();
  auto canceled = d.Dial(ctx, "tcp", "127.0.0.1:" + port);
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(base::ErrKind::kCanceled)) << canceled.error().text();
  close(unused);
}

}  // namespace
}  // namespace kelvor::http
