// The tunnel where it leaves the loopback address: over TLS with a test
// certificate authority, through a CONNECT proxy, and with tunnel URLs that
// name remote hosts. Each test runs in a network namespace of its own, so a
// fault can never send a packet off the machine.
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "http/netns.h"
#include "http/node_server.h"
#include "remoteagent/channel/channel.h"
#include "testutil/scoped_env.h"
#include "testutil/test_certs.h"

namespace kelvor::remoteagent::channel {
namespace {

using namespace testing;

// A private address off the loopback range, used only inside the test's own
// network namespace.
constexpr const char* kTestAddress = "10.77.0.1";

// A channel to `origin` with a session and keys, and the log it writes.
class Device {
 public:
  explicit Device(std::string origin, bool no_proxy = false) {
    keys_ = protocol::GenerateDeviceKeyPair().value();
    ChannelOptions options;
    options.env = &env_;
    options.logger = device::NewAgentLoggerWithOptions(dir_.Sub("agent.log"), -1, device::kLogDebug, false, 0);
    options.no_proxy = no_proxy;
    options.on_tool_call = calls_.Callback();
    ch_ = NewRemoteChannel(std::move(origin), {}, nullptr, std::move(options));
    ch_->SetTokens(base::Context::Background(), kAccessToken, kRefreshToken, "");
  }
  ~Device() {
    ch_->Stop();
    EXPECT_EQ(internal::Inspect(*ch_).threads, 0u);
  }

  base::Error Connect() {
    auto info = ch_->Bootstrap(base::Context::Background());
    if (!info.ok()) return info.error();
    EXPECT_TRUE(ch_->ConfigureDeviceCrypto(kDeviceId, keys_).ok());
    return ch_->RegisterDevice(base::Context::Background(), kDeviceId, "box", "linux", {});
  }
  RemoteChannel& channel() { return *ch_; }
  std::string Log() const { return dir_.ReadFile("agent.log"); }

 private:
  testutil::TempDir dir_;
  TestEnv env_{kChannelSpeed};
  protocol::DeviceKeyPair keys_;
  CallSink calls_;
  std::shared_ptr<RemoteChannel> ch_;
};

TEST(TunnelNetnsTest, WssVerifiesTheGatewayHostName) {
  KELVOR_TEST_IN_OWN_NETNS();
  testutil::TempDir dir;
  testutil::TestCerts certs = testutil::MakeTestCerts(dir.path(), {"localhost"}, {});
  ASSERT_FALSE(certs.ca.empty());
  FakeGateway::Options opts;
  opts.tls_cert = certs.cert;
  opts.tls_key = certs.key;
  FakeGateway gw(opts);
  ASSERT_TRUE(gw.ok()) << gw.error();
  const std::string origin = fmt::format("https://localhost:{}", gw.port());

  {
    // The system's roots alone do not know the test CA.
    Device untrusting(origin);
    base::Error err = untrusting.Connect();
    EXPECT_NE(err.text().find("fetch /api/mcp-info: "), std::string::npos) << err.text();
  }
  testutil::ScopedEnv trust("SSL_CERT_FILE", certs.ca);
  {
    const size_t mark = gw.Mark();
    Device device(origin);
    base::Error err = device.Connect();
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_TRUE(device.channel().IsReachable());
    auto up = gw.WaitFor(FakeGateway::RequestTo("ws-upgrade"), 5s, mark);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(FakeGateway::Str(*up, "verdict"), "ok");
    EXPECT_EQ(FakeGateway::Str(*up, "path"), "/ws/v1/device");
  }
  {
    // The same gateway under a name its certificate does not hold (its
    // address).
    gw.Command(fmt::format(R"({{"cmd":"config","ws_url":"wss://127.0.0.1:{}/ws/v1/device"}})", gw.port()));
    Device device(origin);
    base::Error err = device.Connect();
    EXPECT_TRUE(Unreachable(err));
    EXPECT_EQ(err.text(),
              "dial websocket failed: tls handshake with 127.0.0.1: certificate verify failed (IP address mismatch)");
  }
}

TEST(TunnelNetnsTest, TheTunnelTakesTheConnectProxyOfTheEnvironment) {
  KELVOR_TEST_IN_OWN_NETNS();
  http::testing::AddLoopbackAddress(kTestAddress);
  // The proxy and the gateway start side by side.
  std::optional<http::testing::NodeServer> starting;
  std::thread start_proxy([&] { starting.emplace("connect_proxy.mjs", std::vector<std::string>{}); });
  FakeGateway::Options opts;
  opts.host = "0.0.0.0";
  FakeGateway gw(opts);
  start_proxy.join();
  http::testing::NodeServer& proxy = *starting;
  ASSERT_TRUE(proxy.ok());
  ASSERT_TRUE(gw.ok()) << gw.error();
  // ws counts as http for the choice; the loopback origin is never proxied.
  testutil::ScopedEnv via("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port()));
  const std::string authority = fmt::format("{}:{}", kTestAddress, gw.port());
  gw.Command(fmt::format(R"({{"cmd":"config","ws_url":"ws://{}/ws/v1/device"}})", authority));
  const std::string origin = fmt::format("http://127.0.0.1:{}", gw.port());

  {
    Device device(origin);
    base::Error err = device.Connect();
    ASSERT_TRUE(err.ok()) << err.text();
    const base::json::Value* connect = proxy.WaitForEvent("connect");
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->Find("target")->as_string(), authority);
    EXPECT_EQ(proxy.Events("connect").size(), 1u);  // the HTTP calls went direct
    EXPECT_TRUE(device.channel().IsReachable());
  }
  {
    // With proxies off, the tunnel goes direct too.
    Device device(origin, true);
    base::Error err = device.Connect();
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(proxy.Events("connect").size(), 1u);
  }
}

TEST(TunnelNetnsTest, AnAnnouncedTunnelURLThatWouldExposeTheTokenIsReplaced) {
  KELVOR_TEST_IN_OWN_NETNS();
  FakeGateway gw;
  ASSERT_TRUE(gw.ok()) << gw.error();
  struct Case {
    std::string ws_url, reason;
  } cases[] = {
      {"ws://203.0.113.7:9/ws/v1/device", "plain ws:// to the non-local host 203.0.113.7"},
      {fmt::format("wss://user:secret@127.0.0.1:{}/ws/v1/device", gw.port()), "it carries user information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ws_url);
    gw.Command(fmt::format(R"({{"cmd":"config","ws_url":"{}"}})", c.ws_url));
    const size_t mark = gw.Mark();
    Device device(gw.origin());
    base::Error err = device.Connect();
    ASSERT_TRUE(err.ok()) << err.text();
    auto up = gw.WaitFor(FakeGateway::RequestTo("ws-upgrade"), 5s, mark);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(FakeGateway::Str(*up, "path"), "/ws/v1/device");
    EXPECT_EQ(internal::Inspect(device.channel()).ws_endpoint, "");
    // Told once, without the URL's secret, however often the gateway says it.
    ASSERT_TRUE(device.channel().Bootstrap(base::Context::Background()).ok());
    const std::string log = device.Log();
    const std::string warn = fmt::format(
        "[WARN ] [pid={}] Gateway announced an unsafe tunnel URL ({}); using the "
        "tunnel of {} instead",
        ::getpid(), c.reason, gw.origin());
    EXPECT_NE(log.find(warn), std::string::npos) << log;
    EXPECT_EQ(log.find(warn), log.rfind(warn));
    EXPECT_EQ(log.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvor::remoteagent::channel
