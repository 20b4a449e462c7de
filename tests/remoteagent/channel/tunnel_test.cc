#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "http/websocket.h"
#include "remoteagent/channel/channel.h"

namespace kelvor::remoteagent::channel {
namespace {

using namespace testing;

TEST(TunnelURLTest, DerivedFromTheOriginOrTheAnnouncedURLWithItsQuerySorted) {
  struct Case {
    std::string endpoint, origin, device;
    std::string url, request_uri;
  } cases[] = {
      {"", "https://gw.example:8443", "dev 1", "wss://gw.example:8443/ws/v1/device?device_id=dev+1&fast_path=1",
       "/ws/v1/device?device_id=dev+1&fast_path=1"},
      {"", "http://127.0.0.1:9", "d/1", "ws://127.0.0.1:9/ws/v1/device?device_id=d%2F1&fast_path=1",
       "/ws/v1/device?device_id=d%2F1&fast_path=1"},
      {"wss://t.example/tunnel?z=1&device_id=old&a=2&fast_path=0&a=3", "https://gw.example", "d",
       "wss://t.example/tunnel?a=2&a=3&device_id=d&fast_path=1&z=1", "/tunnel?a=2&a=3&device_id=d&fast_path=1&z=1"},
      {"wss://t.example?x=a%20b#frag", "https://gw.example", "d", "wss://t.example?device_id=d&fast_path=1&x=a+b",
       "/?device_id=d&fast_path=1&x=a+b"},
  };
  for (const Case& c : cases) {
    auto t = internal::TunnelURL(c.endpoint, c.origin, c.device);
    ASSERT_TRUE(t.ok()) << c.endpoint << " " << t.error().text();
    EXPECT_EQ(t->url, c.url);
    EXPECT_EQ(t->request_uri, c.request_uri);
  }
  auto bad = internal::TunnelURL("wss://[::1/x", "https://gw.example", "d");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("parse \"wss://[::1/x?device_id=d&fast_path=1\": ", 0), 0u) << bad.error().text();
}

TEST(TunnelURLTest, AnnouncedURLsThatWouldCarryTheTokenInClearAreRefused) {
  struct Case {
    std::string url, reason;
  } cases[] = {
      {"", ""},
      {"wss://gw.example/ws/v1/device", ""},
      {"wss://gw.example/a@b", ""},
      {"ws://127.0.0.1:8080/ws", ""},
      {"ws://localhost:1", ""},
      {"ws://[::1]:1/x", ""},
      {"ws://192.168.1.20/ws", ""},
      {"ws://gw.example/ws", "plain ws:// to the non-local host gw.example"},
      {"WS://gw.example/ws", "plain ws:// to the non-local host gw.example"},
      {"ws://100.128.0.1/ws", "plain ws:// to the non-local host 100.128.0.1"},
      {"ws://other.localhost/ws", "plain ws:// to the non-local host other.localhost"},
      {"wss://user:secret@gw.example/ws", "it carries user information"},
      {"ws://u@localhost/ws", "it carries user information"},
      {"https://gw.example/ws", "scheme \"https\" is neither wss nor ws"},
      {"gw.example/ws", "scheme \"\" is neither wss nor ws"},
      {"ws:///ws", "it names no host"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::UnsafeTunnelURLReason(c.url), c.reason) << c.url;
}

class TunnelTest : public ChannelTest {
 protected:
  // Replaces the channel by a fresh one (unsubscribing the old one).
  void ResetChannel() {
    if (ch_) ch_->Unsubscribe();
    ch_.reset();
  }

  // The delay of the last "Reconnecting tunnel in D (attempt #N)…" line.
  std::optional<milliseconds> LastReconnectDelay(int attempt) {
    const std::regex line(fmt::format(R"(Reconnecting tunnel in ([0-9.]+)(ms|s) \(attempt #{}\))", attempt));
    std::optional<milliseconds> last;
    const std::string log = Log();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      const double v = std::stod((*it)[1].str());
      last = milliseconds(static_cast<int64_t>((*it)[2].str() == "s" ? v * 1000 + 0.5 : v));
    }
    return last;
  }
};

TEST_F(TunnelTest, UpgradeRefusedWith401IsRetriedOnceAfterARefresh) {
  RegisterAtGateway();
  struct Case {
    int refusals;
    std::string want;
  } cases[] = {
      {1, ""},
      {2, "dial websocket failed (HTTP 401): websocket: bad handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusals);
    ResetChannel();
    gw_.Command(fmt::format(
        R"({{"cmd":"queue","endpoint":"ws-upgrade","status":401,"body":{{"error":"unauthorized"}},"times":{}}})",
        c.refusals));
    const size_t mark = gw_.Mark();
    base::Error err = Connect();
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(Unreachable(err), !c.want.empty());
    Sync();
    EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("token"), mark).size(), 1u);
    auto upgrades = gw_.Find(FakeGateway::RequestTo("ws-upgrade"), mark);
    ASSERT_EQ(upgrades.size(), 2u);
    const std::string first = FakeGateway::Str(upgrades[0], "bearer");
    const std::string second = FakeGateway::Str(upgrades[1], "bearer");
    EXPECT_NE(first, second);
    EXPECT_EQ(second, ch_->CurrentTokens().access_token);
    for (const Value& up : upgrades) {
      EXPECT_EQ(FakeGateway::Str(up, "verdict"), "ok");
      EXPECT_TRUE(up.Find("query_ok")->as_bool());
      EXPECT_TRUE(up.Find("query_sorted")->as_bool());
    }
    EXPECT_EQ(internal::Inspect(*ch_).ws_state, c.want.empty() ? TunnelState::kJoined : TunnelState::kClosed);
  }
}

TEST_F(TunnelTest, OpeningFailuresAreUnreachableAndLeaveTheTunnelClosed) {
  RegisterAtGateway();
  struct Case {
    std::string setup;
    std::string want;  // a prefix
    bool runs_out;     // the subscription's wait runs out
  } cases[] = {
      {R"({"cmd":"queue","endpoint":"ws-upgrade","status":101,"subscribe":false})",
       "timed out awaiting channel subscription", true},
      {R"({"cmd":"ws_on_open","before":[{"cmd":"ws_drop"}]})", "socket closed before subscription completed", false},
      {R"({"cmd":"config","ws_url":"ws://127.0.0.1:1/ws/v1/device"})", "dial websocket failed: ", false},
      {R"({"cmd":"queue","endpoint":"device-status","status":500,"body":{}})",
       "channel subscribed, but marking device row online failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    ResetChannel();
    gw_.Command(c.setup);
    if (c.runs_out) {
      // The dial and upgrade at the test's speed; the subscription's 10 s
      // wait that follows, which nothing is to end, at the quiet speed.
      env().fake().SetDialHook([this](const base::Context& ctx, std::string_view url,
                                      const http::WebSocketOptions& options) -> std::optional<http::DialResult> {
        http::DialResult dialled = http::DialWebSocket(ctx, url, options);
        env().SetSpeed(kQuietSpeed);
        return dialled;
      });
    }
    base::Error err = Connect();
    if (c.runs_out) {
      env().fake().SetDialHook(nullptr);
      env().SetSpeed(speed_);
    }
    EXPECT_TRUE(Unreachable(err));
    EXPECT_EQ(err.text().rfind(c.want, 0), 0u) << err.text();
    gw_.Command(R"({"cmd":"config","ws_url":""})");
    const bool subscribed = c.want.rfind("channel subscribed", 0) == 0;
    if (!subscribed) {
      // A socket closed by the dialer ends in its read loop, on its own task.
      EXPECT_TRUE(WaitUntil([&] { return internal::Inspect(*ch_).ws_state == TunnelState::kClosed; }, 5s));
      // The read loop of a tunnel that never joined asks for no reconnect:
      // none within the longest first back-off and more.
      const size_t mark = gw_.Mark();
      env().SleepForAt(10s, kQuietSpeed);
      Sync();
      EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("ws-upgrade"), mark).empty());
    } else {
      // Joined but not ready: reachable only once a status write succeeds.
      EXPECT_EQ(internal::Inspect(*ch_).ws_state, TunnelState::kJoined);
      EXPECT_FALSE(internal::Inspect(*ch_).channel_ready);
      EXPECT_FALSE(ch_->IsReachable());
    }
  }
}

TEST_F(TunnelTest, GatewayRestartReconnectsOnTheFastPathAndSaysSoInTheFileOnly) {
  log_level_ = device::kLogNormal;
  MustConnect();
  const size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"ws_close","code":1001,"reason":"restart"})");
  auto closed = gw_.WaitFor(FakeGateway::EventIs("ws_close"), 5s, mark);
  auto upgrade = gw_.WaitFor(FakeGateway::RequestTo("ws-upgrade"), 5s, mark);
  ASSERT_TRUE(closed && upgrade);
  ASSERT_TRUE(WaitForLog("Tunnel restored (fast_path=true)")) << Log();
  EXPECT_GE(OnChannelClock(FakeGateway::Num(*upgrade, "t") - FakeGateway::Num(*closed, "t")), 250);
  auto delay = LastReconnectDelay(1);
  ASSERT_TRUE(delay.has_value()) << Log();
  EXPECT_GE(*delay, 250ms);
  EXPECT_LE(*delay, 550ms);  // 549 ms rounded to 10 ms
  EXPECT_NE(Log().find("[INFO ] [pid="), std::string::npos);
  const std::string console = Console();
  EXPECT_NE(console.find("Gateway restarting; reconnecting tunnel…"), std::string::npos) << console;
  EXPECT_EQ(console.find("Reconnecting tunnel in"), std::string::npos) << console;
  EXPECT_EQ(internal::Inspect(*ch_).ws_state, TunnelState::kJoined);
  EXPECT_TRUE(ch_->IsReachable());
}

TEST_F(TunnelTest, OtherEndsOfTheTunnelBackOffByTheNormalSchedule) {
  MustConnect();
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {R"({"cmd":"ws_close","code":1011,"reason":"oops"})", "websocket: close 1011 (internal server error): oops"},
      {R"({"cmd":"ws_close","code":4000})", "websocket: close 4000"},
      {R"({"cmd":"ws_drop"})", "websocket: close 1006 (abnormal closure)"},
  };
  int restored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const size_t mark = gw_.Mark();
    gw_.Command(c.command);
    const std::string warn = "Tunnel disconnected (" + c.error;
    ASSERT_TRUE(WaitForLog(warn)) << Log();
    ASSERT_TRUE(gw_.WaitFor(FakeGateway::RequestTo("ws-upgrade"), 5s, mark).has_value());
    restored++;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string log = Log();
          size_t n = 0;
          for (size_t at = log.find("Tunnel restored"); at != std::string::npos;
               at = log.find("Tunnel restored", at + 1))
            n++;
          return n >= static_cast<size_t>(restored);
        },
        10s));
    auto delay = LastReconnectDelay(1);
    ASSERT_TRUE(delay.has_value());
    EXPECT_GE(*delay, 400ms);  // 360 to 840 ms, rounded to 100 ms
    EXPECT_LE(*delay, 800ms);
    EXPECT_NE(Console().find(warn), std::string::npos);
    EXPECT_NE(Console().find("Reconnecting tunnel in"), std::string::npos);
  }
  EXPECT_EQ(Log().find("Gateway restarting"), std::string::npos);
}

// Only a failed connection attempt raises the back-off: "subscribed" frames
// repeated on a ready tunnel do not, and its next drop reconnects at the
// first step.
TEST_F(TunnelTest, RepeatedSubscribedFramesLeaveTheBackOffAtItsFirstStep) {
  // Every back-off is the lowest of its step: 360 ms at the first, 720 ms
  // at the second, ...
  env().FixRandom(0);
  // The first attempt subscribes but its status write fails: that counts.
  gw_.Command(R"({"cmd":"queue","endpoint":"device-status","status":500,"body":{}})");
  base::Error err = Connect();
  ASSERT_EQ(err.text(), "channel subscribed, but marking device row online failed");
  EXPECT_EQ(internal::Inspect(*ch_).consecutive_unready, 1);

  const size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"ws_drop"})");
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("response", {{"endpoint", "calls-pending"}}), 5s, mark));
  ASSERT_TRUE(ch_->IsReachable());
  EXPECT_EQ(internal::Inspect(*ch_).consecutive_unready, 0);
  std::string frames;
  for (int i = 0; i < 40; ++i) frames += std::string(frames.empty() ? "" : ",") + R"({"type":"subscribed"})";
  gw_.Command(R"({"cmd":"ws_send","frames":[)" + frames + "]}");
  gw_.Command(R"({"cmd":"ws_send","frame":{"type":"hb_pong","ref":"after"}})");
  ASSERT_TRUE(WaitForLog("WSS heartbeat pong received (ref=after)"));
  EXPECT_EQ(internal::Inspect(*ch_).consecutive_unready, 0);

  const size_t seen = Log().size();
  gw_.Command(R"({"cmd":"ws_drop"})");
  const std::string line = "Reconnecting tunnel in ";
  ASSERT_TRUE(WaitUntil([&] { return Log().find(line, seen) != std::string::npos; }, 5s));
  const std::string log = Log();
  const size_t at = log.find(line, seen);
  EXPECT_EQ(log.substr(at, log.find('\n', at) - at), "Reconnecting tunnel in 400ms (attempt #1)…");  // 360 ms
}

// A gateway that takes the tunnel every time but never the device's status:
// each reconnect waits longer than the one before, and the log counts the
// attempts as the delays grow.
TEST_F(TunnelTest, ReconnectsToATunnelThatNeverGetsReadyAreCounted) {
  env().FixRandom(0);  // the lowest delay of each step: 360 ms, then 720 ms
  gw_.Command(R"({"cmd":"queue","endpoint":"device-status","status":500,"body":{},"times":-1})");
  base::Error err = Connect();
  ASSERT_EQ(err.text(), "channel subscribed, but marking device row online failed");
  gw_.Command(R"({"cmd":"ws_drop"})");
  ASSERT_TRUE(WaitUntil([&] { return LastReconnectDelay(2).has_value(); }, 20s)) << Log();
  const std::optional<milliseconds> first = LastReconnectDelay(1), second = LastReconnectDelay(2);
  ASSERT_TRUE(first && second) << Log();
  EXPECT_EQ(*first, 400ms) << Log();  // 360 ms, rounded to 100 ms
  EXPECT_EQ(*second, 700ms) << Log();  // 720 ms
  EXPECT_NE(Log().find("Tunnel reconnect attempt #1 failed: channel subscribed, but marking device row online "
                       "failed\n"),
            std::string::npos)
      << Log();
  gw_.Command(R"({"cmd":"clear_queue","endpoint":"device-status"})");
}

TEST_F(TunnelTest, FramesFromAConnectionThatIsNotTheCurrentOneChangeNoState) {
  speed_ = 5;  // the reconnect attempt held below lasts 30 s on the channel's clock: 6 s
  MustConnect();
  // The tunnel stays closed after the drop: the reconnect attempt's
  // bootstrap gets no answer until the attempt's bound or the channel's
  // stop ends it.
  std::atomic<bool> held{false};
  env().fake().SetExchangeHook([&held](const base::Context& ctx, const http::HTTPClient&,
                                       const http::HTTPRequest& req) -> std::optional<base::Result<http::Response>> {
    if (req.url.RequestURI() != "/api/mcp-info" || held.exchange(true)) return std::nullopt;
    while (!ctx.WaitFor(1s)) {
    }
    return base::Result<http::Response>(ctx.Err());
  });
  size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"ws_drop"})");
  ASSERT_TRUE(WaitUntil([&] { return internal::Inspect(*ch_).ws_state == TunnelState::kClosed; }, 5s));
  // The drop's own status write, which a loaded machine may post late: it
  // must not be taken for one caused by the stray connection below.
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::RequestTo("device-status"), 5s, mark).has_value());

  // A second connection to the gateway, not the channel's, read by the
  // channel's read loop: the gateway greets it with "subscribed".
  http::WebSocketOptions opt;
  opt.headers.emplace_back("Authorization", std::string("Bearer ") + kAccessToken);
  const std::string url = "ws" + gw_.origin().substr(4) + "/ws/v1/device?device_id=" + kDeviceId + "&fast_path=1";
  http::DialResult stray = http::DialWebSocket(base::Context::Background(), url, opt);
  ASSERT_TRUE(stray.error.ok()) << stray.error.text();
  std::shared_ptr<http::WebSocket> conn(std::move(stray.socket));
  auto opened = gw_.WaitFor(FakeGateway::EventIs("ws_open"), 5s, mark);
  ASSERT_TRUE(opened.has_value());
  const int stray_conn = static_cast<int>(FakeGateway::Num(*opened, "conn"));
  internal::StartReadLoop(ch_, conn);
  gw_.Command(
      fmt::format(R"({{"cmd":"ws_send","conn":{},"frames":[{{"type":"hb_pong","ref":"7"}},{{"type":"subscribed"}}]}})",
                  stray_conn));
  // A doorbell on it still counts, and shows that the frames before it were read.
  gw_.Command(fmt::format(R"({{"cmd":"new_call","call_id":"c-stray","conn":{}}})", stray_conn));
  ASSERT_EQ(calls_.WaitFor(1).size(), 1u);
  internal::ChannelState s = internal::Inspect(*ch_);
  EXPECT_EQ(s.ws_state, TunnelState::kClosed);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(Log().find("WSS heartbeat pong received (ref=7)"), std::string::npos);

  // Its end is quiet: no reconnect line, no status write.
  mark = gw_.Mark();
  conn->Close();
  std::this_thread::sleep_for(200ms);
  Sync();
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("device-status"), mark).empty());
}

TEST_F(TunnelTest, FramesAreDispatchedByTypeAndMalformedOnesIgnored) {
  std::mutex mu;
  std::vector<std::string> cancels;
  options_.on_cancel_call = [&](protocol::CancelCallPayload p) {
    std::lock_guard<std::mutex> lock(mu);
    cancels.push_back(p.CallID + "/" + p.Reason);
  };
  std::atomic<int> policies{0};
  options_.on_policy_sync = [&](protocol::DevicePolicyEnvelope) {
    policies++;
    return base::Error();
  };
  MakeChannel();
  const size_t mark = gw_.Mark();
  MustConnect();
  // The sync that readiness starts finds version 0 and applies nothing.
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("response", {{"endpoint", "device-policy"}}), 5s, mark));
  gw_.Command(
      R"({"cmd":"ws_send","frames":[{"type":"cancel_call","payload":{"call_id":""}},{"type":"mystery"},{"type":"call_result_ack","payload":{"call_id":"x","ok":true}},{"type":"new_call","payload":"nonsense"},{"type":"cancel_call","payload":{"call_id":"c-9","device_id":"dev-chan-1","reason":"user"}}],"text":"not json"})");
  gw_.Command(R"({"cmd":"policy_sync","version":5})");
  ASSERT_TRUE(WaitUntil([&] { return policies.load() == 1; }, 5s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return !cancels.empty();
      },
      5s));
  std::this_thread::sleep_for(50ms);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(cancels, std::vector<std::string>{"c-9/user"});
  EXPECT_EQ(calls_.size(), 0u);
  EXPECT_EQ(internal::Inspect(*ch_).ws_state, TunnelState::kJoined);
}

}  // namespace
}  // namespace kelvor::remoteagent::channel
