#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "remoteagent/channel/channel.h"

namespace kelvor::remoteagent::channel {
namespace {

using namespace testing;

// Random bits whose every draw is the highest: Intn(300) gives 299 (the
// top of the range it accepts) and Float64 the largest double below 1.
constexpr uint64_t kHighest = ~uint64_t{0} - ~uint64_t{0} % 300 - 1;

TEST(ReconnectBackoffTest, EveryStepAtItsBounds) {
  TestEnv low(1), high(1);
  low.FixRandom(0);
  high.FixRandom(kHighest);
  ASSERT_EQ(high.Intn(300), 299);
  ASSERT_EQ(high.Float64(), std::nextafter(1.0, 0.0));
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
    EXPECT_EQ(internal::reconnectBackoff(c.n, c.fast, low).count(), c.low);
    EXPECT_EQ(internal::reconnectBackoff(c.n, c.fast, high).count(), c.high);
  }
  // The middle of the range: f = 0.5 gives the base itself. (The highest f
  // rounds up to exactly 1.4 times the base in double arithmetic.)
  TestEnv half(1);
  half.FixRandom(uint64_t{1} << 63);
  ASSERT_EQ(half.Float64(), 0.5);
  EXPECT_EQ(internal::reconnectBackoff(3, false, half).count(), 2400);
}

// The fastest clock at which a heartbeat's write deadline (5 s on the
// channel's clock) still lasts 50 ms.
constexpr double kPingSafeSpeed = 100;

class PresenceTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    // The subscription's 10 s wait lasts 200 ms: a reconnection's dial and
    // upgrade take a few, also under the sanitizers beside other tests.
    speed_ = 50;
  }
  // A watchdog and a heartbeat every 5 s (100 ms in real time).
  static ChannelTimings Fast() {
    ChannelTimings t = DefaultChannelTimings();
    t.WatchdogInterval = 5s;
    t.WSPingInterval = 5s;
    return t;
  }
  // Connects with `t` and starts the loops; the mark before they started.
  // Each loop ticks every interval from loops_started_ on (a little later,
  // as its thread reads the clock when it starts).
  size_t ConnectWithLoops(ChannelTimings t) {
    MustConnect(t);
    const size_t mark = gw_.Mark();
    StartLoops();
    return mark;
  }
  void StartLoops() {
    loops_started_ = env().Now();
    ch_->StartBackgroundLoops();
  }
  // Runs the clock at `speed` until it reads `offset` after the loops
  // started, and at the test's speed from there: for a stretch that ends
  // before a tick at which something is to happen.
  void FastUntil(milliseconds offset, double speed = kQuietSpeed) {
    env().fake().SetSpeedUntil(speed, loops_started_ + offset, speed_);
  }

  base::Clock::time_point loops_started_;
};

TEST_F(PresenceTest, HeartbeatPingsCountUpAcrossReconnectsAndAStaleTunnelIsReplaced) {
  ChannelTimings t = Fast();
  // Not a whole number of the 5 s ticks: the tick that finds the last pong
  // that old comes 2 s after the earliest moment it could (see below).
  t.HeartbeatStaleTimeout = 33s;
  size_t mark = ConnectWithLoops(t);
  FastUntil(4s);  // nothing happens before the first ticks, at 5 s
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("ws_frame", {{"type", "hb_ping"}}), 5s, mark).has_value());
  FastUntil(9s);  // nor between the first ping and the second, at 10 s
  auto pings = gw_.WaitForCount(FakeGateway::EventIs("ws_frame", {{"type", "hb_ping"}}), 2, 5s, mark);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(FakeGateway::Str(pings[0], "ref"), "1");
  EXPECT_EQ(FakeGateway::Str(pings[1], "ref"), "2");
  EXPECT_TRUE(gw_.WaitFor(FakeGateway::EventIs("ws_ping"), 5s, mark).has_value());  // the control ping too
  ASSERT_TRUE(WaitForLog("WSS heartbeat pong received (ref=2)"));

  // Pongs stop: the watchdog replaces the tunnel, and the count goes on.
  gw_.Command(R"({"cmd":"config","ws_auto_pong":false})");
  mark = gw_.Mark();
  // The last pong came after the second ping, at 10 s or later: the
  // watchdog finds the tunnel stale at its first tick more than 33 s
  // beyond it, at 45 s, and never before 43 s. Until then only pings go
  // out; the clock runs fast up to 42 s, at a speed at which a ping's
  // write deadline (5 s on this clock) still lasts 50 ms, and from there
  // at the test's speed, at which the reconnection's waits keep their room.
  FastUntil(42s, kPingSafeSpeed);
  // The pong's age, in whole seconds of the channel's clock, beyond the 33 s.
  const std::regex stale(R"(Tunnel heartbeat stale \(([0-9]+)s without pong\); recreating connection)");
  int age = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = Log();
        std::smatch m;
        if (!std::regex_search(log, m, stale)) return false;
        age = std::stoi(m[1].str());
        return true;
      },
      10s))
      << Log();
  EXPECT_GE(age, 33);
  auto reopened = gw_.WaitFor(FakeGateway::EventIs("ws_open"), 5s, mark);
  ASSERT_TRUE(reopened.has_value());
  // Once the new tunnel is ready (its opening ended the stale one's
  // readiness), nothing happens before the next ping, at 50 s.
  ASSERT_TRUE(WaitUntil([&] { return ch_->IsReachable(); }, 5s));
  FastUntil(49s);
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
  // No heartbeat within the test, so that nothing but the refused writes
  // meets the quiet speed below.
  ChannelTimings t = Fast();
  t.WSPingInterval = 60s;
  base::Error err = Connect(t);
  ASSERT_TRUE(Unreachable(err));
  EXPECT_EQ(err.text(), "channel subscribed, but marking device row online failed");
  EXPECT_FALSE(ch_->IsReachable());
  const size_t mark = gw_.Mark();
  StartLoops();
  // The watchdog's first two ticks are refused too, its third (at 15 s)
  // succeeds: the clock runs fast up to 1 s before it.
  FastUntil(14s);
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
  env().SleepForAt(20s, kQuietSpeed);  // four watchdog ticks, had the loops survived
  Sync();
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("device-status"), mark).empty());
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("ws-upgrade"), mark).empty());
  EXPECT_EQ(Log().find("Tunnel disconnected"), std::string::npos);
}

TEST_F(PresenceTest, TheProactiveRefreshSendsAtMostEveryThirtySecondsAndLosesTheSessionOn401) {
  // The 8 s between the wait below and the next refresh allowed last 160 ms
  // once the wait's 22 s have passed.
  speed_ = 50;
  ChannelTimings t = Fast();
  t.TokenRefreshInterval = 5s;
  size_t mark = ConnectWithLoops(t);
  FastUntil(4s);  // nothing happens before the first ticks, at 5 s
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("token_refreshed"), 5s, mark).has_value());
  env().SleepForAt(22s, kQuietSpeed);  // four more ticks within 30 s of the refresh
  Sync();
  EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("token"), mark).size(), 1u);

  // A new session refreshes at the next tick; a 401 there loses it.
  gw_.Command(R"({"cmd":"queue","endpoint":"token","status":401,"body":{"error":"invalid_grant"}})");
  mark = gw_.Mark();
  ch_->SetTokens(base::Context::Background(), "acc-5", "ref-5", "");
  FastUntil(29s);  // the wait above ended at 27 s or later, past the tick at 25 s
  ASSERT_TRUE(WaitUntil([&] { return ch_->SessionLost(); }, 5s));
  EXPECT_TRUE(WaitForLog("Session expired and token refresh failed (token refresh refused: HTTP 401)"));
  // The tunnel is closed after the loss is marked and logged.
  EXPECT_TRUE(WaitUntil([&] { return internal::Inspect(*ch_).ws_state == TunnelState::kClosed; }, 5s));
  // A lost session is silent: no reconnect, no further refresh, for 20 s
  // or more, up to 1 s before the tick at 55 s, which the next session
  // meets.
  env().fake().SkipAhead(std::max<base::Clock::duration>(20s, loops_started_ + 54s - env().Now()), kQuietSpeed);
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
}  // namespace kelvor::remoteagent::channel
