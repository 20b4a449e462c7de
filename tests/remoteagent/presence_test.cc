#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "remoteagent/channel.h"

namespace kelvor::remoteagent {
namespace {

using namespace testing;

// A random source that always gives the lowest or the highest value.
internal::BackoffRandom Extreme(bool high) {
  return internal::BackoffRandom{[high](int64_t n) { return high ? n - 1 : 0; },
                                 [high] { return high ? std::nextafter(1.0, 0.0) : 0.0; }};
}

TEST(ReconnectBackoffTest, EveryStepAtItsBounds) {
  struct Case {
    int n;
    bool fast;
    int64_t low, high;  // milliseconds
  } cases[] = {
      {1, true, 250, 549},      {0, true, 250, 549},       {-4, true, 250, 549},       {2, true, 720, 1680},
      {1, false, 360, 840},     {0, false, 360, 840},      {2, false, 720, 1680},      {3, false, 1440, 3360},
      {4, false, 2880, 6720},   {5, false, 5760, 13440},   {6, false, 11520, 26880},   {7, false, 23040, 53760},
      {8, false, 23040, 53760}, {16, false, 23040, 53760}, {1000, true, 23040, 53760},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("n={} fast={}", c.n, c.fast));
    EXPECT_EQ(internal::reconnectBackoff(c.n, c.fast, Extreme(false)).count(), c.low);
    EXPECT_EQ(internal::reconnectBackoff(c.n, c.fast, Extreme(true)).count(), c.high);
  }
  // The middle of the range: f = 0.5 gives the base itself. (The highest f
  // rounds up to exactly 1.4 times the base in double arithmetic.)
  internal::BackoffRandom half{[](int64_t) { return 0; }, [] { return 0.5; }};
  EXPECT_EQ(internal::reconnectBackoff(3, false, half).count(), 2400);
}

class PresenceTest : public ChannelTest {
 protected:
  static ChannelTimings Fast() {
    ChannelTimings t = DefaultChannelTimings();
    t.WatchdogInterval = 100ms;
    t.WSPingInterval = 100ms;
    return t;
  }
  // Connects with `t` and starts the loops; the mark before they started.
  size_t ConnectWithLoops(ChannelTimings t) {
    MustConnect(t);
    const size_t mark = gw_.Mark();
    ch_->StartBackgroundLoops();
    return mark;
  }
};

TEST_F(PresenceTest, HeartbeatPingsCountUpAcrossReconnectsAndAStaleTunnelIsReplaced) {
  ChannelTimings t = Fast();
  t.HeartbeatStaleTimeout = 600ms;
  size_t mark = ConnectWithLoops(t);
  auto pings = gw_.WaitForCount(FakeGateway::EventIs("ws_frame", {{"type", "hb_ping"}}), 2, 5s, mark);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(FakeGateway::Str(pings[0], "ref"), "1");
  EXPECT_EQ(FakeGateway::Str(pings[1], "ref"), "2");
  EXPECT_TRUE(gw_.WaitFor(FakeGateway::EventIs("ws_ping"), 5s, mark).has_value());  // the control ping too
  ASSERT_TRUE(WaitForLog("WSS heartbeat pong received (ref=2)"));

  // Pongs stop: the watchdog replaces the tunnel, and the count goes on.
  gw_.Command(R"({"cmd":"config","ws_auto_pong":false})");
  mark = gw_.Mark();
  ASSERT_TRUE(WaitForLog("Tunnel heartbeat stale (0s without pong); recreating connection")) << Log();
  auto reopened = gw_.WaitFor(FakeGateway::EventIs("ws_open"), 5s, mark);
  ASSERT_TRUE(reopened.has_value());
  const std::string conn = fmt::format("{}", FakeGateway::Num(*reopened, "conn"));
  auto later = gw_.WaitFor(
      [&](const Value& ev) {
        return FakeGateway::Str(ev, "event") == "ws_frame" && FakeGateway::Str(ev, "type") == "hb_ping" &&
               FakeGateway::Num(ev, "conn") == FakeGateway::Num(*reopened, "conn");
      },
      5s, mark);
  ASSERT_TRUE(later.has_value());
  EXPECT_GT(std::stoi(FakeGateway::Str(*later, "ref")), 2);
  EXPECT_GE(internal::Inspect(*ch_).ping_seq, 3u);
}

TEST_F(PresenceTest, AJoinedTunnelIsMarkedReadyOnceAStatusWriteSucceeds) {
  gw_.Command(R"({"cmd":"queue","endpoint":"device-status","status":500,"body":{},"times":3})");
  base::Error err = Connect(Fast());
  ASSERT_TRUE(Unreachable(err));
  EXPECT_EQ(err.text(), "channel subscribed, but marking device row online failed");
  EXPECT_FALSE(ch_->IsReachable());
  const size_t mark = gw_.Mark();
  ch_->StartBackgroundLoops();
  ASSERT_TRUE(WaitUntil([&] { return ch_->IsReachable(); }, 5s));
  auto online = gw_.WaitFor(FakeGateway::EventIs("device_status", {{"status", "online"}}), 5s, mark);
  EXPECT_TRUE(online.has_value());
  // The first readiness of the channel is no restoration.
  EXPECT_EQ(Log().find("Tunnel restored"), std::string::npos);
}

TEST_F(PresenceTest, ReachabilityFollowsTheLocalExecutor) {
  std::atomic<bool> executor_ready{false};
  options_.local_executor_probe = [&] { return executor_ready.load(); };
  MakeChannel(Fast());
  size_t mark = gw_.Mark();
  ASSERT_TRUE(Connect().ok());  // the tunnel is ready whatever the executor says
  // A child that is not ready: the tunnel is ready, the device offline.
  auto first = gw_.WaitFor(FakeGateway::EventIs("device_status"), 5s, mark);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(FakeGateway::Str(*first, "status"), "offline");
  EXPECT_FALSE(ch_->IsReachable());
  executor_ready = true;
  mark = gw_.Mark();
  EXPECT_TRUE(ch_->SyncReachabilityStatus());
  auto online = gw_.WaitFor(FakeGateway::EventIs("device_status"), 5s, mark);
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(FakeGateway::Str(*online, "status"), "online");
}

TEST_F(PresenceTest, AfterUnsubscribeNothingIsWrittenOrReconnected) {
  ConnectWithLoops(Fast());
  const size_t mark = gw_.Mark();
  ch_->Unsubscribe();
  ch_->Unsubscribe();  // once only; a second call changes nothing
  EXPECT_FALSE(ch_->SyncReachabilityStatus());
  EXPECT_FALSE(ch_->IsReachable());
  EXPECT_EQ(internal::Inspect(*ch_).ws_state, TunnelState::kClosed);
  auto closed = gw_.WaitFor(FakeGateway::EventIs("ws_close", {{"by", "client"}}), 5s, mark);
  EXPECT_TRUE(closed.has_value());
  std::this_thread::sleep_for(400ms);  // four watchdog ticks, had the loops survived
  Sync();
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("device-status"), mark).empty());
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("ws-upgrade"), mark).empty());
  EXPECT_EQ(Log().find("Tunnel disconnected"), std::string::npos);
}

TEST_F(PresenceTest, TheProactiveRefreshSendsAtMostEveryThirtySecondsAndLosesTheSessionOn401) {
  ChannelTimings t = Fast();
  t.TokenRefreshInterval = 100ms;
  size_t mark = ConnectWithLoops(t);
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("token_refreshed"), 5s, mark).has_value());
  std::this_thread::sleep_for(450ms);  // four more ticks within 30 s of the refresh
  Sync();
  EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("token"), mark).size(), 1u);

  // A new session refreshes at the next tick; a 401 there loses it.
  gw_.Command(R"({"cmd":"queue","endpoint":"token","status":401,"body":{"error":"invalid_grant"}})");
  mark = gw_.Mark();
  ch_->SetTokens(base::Context::Background(), "acc-5", "ref-5", "");
  ASSERT_TRUE(WaitUntil([&] { return ch_->SessionLost(); }, 5s));
  EXPECT_TRUE(WaitForLog("Session expired and token refresh failed (token refresh refused: HTTP 401)"));
  EXPECT_EQ(internal::Inspect(*ch_).ws_state, TunnelState::kClosed);
  // A lost session is silent: no reconnect, no further refresh.
  std::this_thread::sleep_for(400ms);
  Sync();
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("ws-upgrade"), mark).empty());
  EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("token"), mark).size(), 1u);
  EXPECT_EQ(Log().find("Tunnel disconnected"), std::string::npos);

  // A refresh without an answer only warns.
  gw_.Command(R"({"cmd":"queue","endpoint":"token","drop":true})");
  ch_->SetTokens(base::Context::Background(), "acc-6", "ref-6", "");
  EXPECT_TRUE(WaitForLog("Proactive token refresh failed (token refresh network error: ")) << Log();
  EXPECT_FALSE(ch_->SessionLost());
  // And the watchdog brings the tunnel back for the new session.
  EXPECT_TRUE(WaitUntil([&] { return ch_->IsReachable(); }, 5s));
}

}  // namespace
}  // namespace kelvor::remoteagent
