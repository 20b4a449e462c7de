// The C++ driver of the fake gateway: start, commands and their
// acknowledgements, events of a request made over a plain socket, bounded
// waits, no process left after the driver goes, and the shared gateway that
// every taker finds reset.
#include "testutil/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kelvor::testutil {
namespace {

using namespace std::chrono_literals;

// One HTTP/1.1 exchange over loopback; returns the whole answer.
std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(FakeGatewayTest, CommandsEventsAndBoundedWaits) {
  pid_t pid = -1;
  {
    FakeGateway gw;
    ASSERT_TRUE(gw.ok()) << gw.error();
    pid = gw.pid();
    EXPECT_EQ(gw.origin(), "http://127.0.0.1:" + std::to_string(gw.port()));
    EXPECT_EQ(gw.server_public_key().size(), 43u);

    gw.Command(R"({"cmd":"queue","endpoint":"mcp-info","status":503,"body":{"error":"down"}})");
    auto refused = gw.Send(R"({"cmd":"no_such_command"})");
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->Find("ok")->as_bool());
    EXPECT_FALSE(gw.Send("not json").has_value());

    const size_t since = gw.Mark();
    std::string answer = RawExchange(gw.port(),
                                     "GET /api/mcp-info?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t0\r\n"
                                     "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    auto req = gw.WaitFor(FakeGateway::RequestTo("mcp-info"), 5s, since);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(FakeGateway::Str(*req, "target"), "/api/mcp-info?x=1");
    EXPECT_EQ(FakeGateway::Str(*req, "bearer"), "t0");
    EXPECT_EQ(FakeGateway::Str(*req, "verdict"), "unsigned");
    auto resp = gw.WaitFor(FakeGateway::EventIs("response", {{"endpoint", "mcp-info"}}), 5s, since);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(FakeGateway::Num(*resp, "status"), 503);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(gw.WaitFor(FakeGateway::EventIs("never"), 200ms).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the gateway outlived its driver";
}

// Two takers of the shared gateway: the second finds the same process on the
// same port with the same key, none of the first one's settings, and none of
// its events, whether it waits with the default `since`, an explicit early
// one, or a Mark() taken after the reset.
TEST(FakeGatewayTest, SharedGatewayIsResetForEachTaker) {
  const std::string request = "GET /api/mcp-info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  FakeGateway& first = FakeGateway::Shared();
  ASSERT_TRUE(first.ok()) << first.error();
  const pid_t pid = first.pid();
  const int port = first.port();
  const std::string key = first.server_public_key();
  first.Command(R"({"cmd":"queue","endpoint":"mcp-info","status":503,"times":-1})");
  first.Command(R"({"cmd":"rotate_server_key"})");
  EXPECT_EQ(RawExchange(port, request).rfind("HTTP/1.1 503", 0), 0u);
  ASSERT_TRUE(first.WaitFor(FakeGateway::RequestTo("mcp-info"), 5s).has_value());
  const size_t before = first.Mark();
  ASSERT_GT(before, 0u);

  FakeGateway& second = FakeGateway::Shared();
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(second.pid(), pid);
  EXPECT_EQ(second.port(), port);
  EXPECT_GE(second.Mark(), before);
  EXPECT_TRUE(second.Find(FakeGateway::RequestTo("mcp-info")).empty());
  EXPECT_TRUE(second.Find(FakeGateway::RequestTo("mcp-info"), 0).empty());
  EXPECT_FALSE(second.WaitFor(FakeGateway::RequestTo("mcp-info"), 100ms).has_value());
  EXPECT_FALSE(second.WaitFor(FakeGateway::RequestTo("mcp-info"), 100ms, before - 1).has_value());

  const size_t since = second.Mark();
  std::string answer = RawExchange(port, request);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find(key), std::string::npos) << "the key the gateway started with: " << answer;
  auto req = second.WaitFor(FakeGateway::RequestTo("mcp-info"), 5s, since);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(FakeGateway::Num(*req, "id"), 1) << "requests are numbered from 1 again";
  EXPECT_TRUE(second.WaitFor(FakeGateway::RequestTo("mcp-info"), 5s).has_value()) << "the default since";
  EXPECT_EQ(second.Find(FakeGateway::RequestTo("mcp-info"), since).size(), 1u);
  EXPECT_TRUE(second.Find(FakeGateway::RequestTo("mcp-info"), second.Mark()).empty());
}

}  // namespace
}  // namespace kelvor::testutil
