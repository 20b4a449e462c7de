/*
 * Tests of RemoteChannel against the shared fake gateway, built on the ChannelTest fixture except
 * for the first, which checks how ResolveChannelTimings fills in intervals. Each test queues
 * canned answers or settings on the gateway by command, takes a mark, drives the channel, then
 * reads back the gateway's request and response events recorded after that mark. The order
 * matters: answers are queued before the call that should meet them, the mark comes after the
 * queueing so that only the test's own requests count, and Sync comes before Find because an
 * answer can arrive ahead of its event. Covered are the shared token refresh and session loss,
 * device lookup and registration outcomes, which endpoints are signed, device policy sync, and
 * bootstrap.
 */
#include "remoteagent/channel/channel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"

namespace kelvor::remoteagent::channel {
namespace {

using namespace testing;

// A watchdog interval of zero or below makes every interval take its default, whatever the test
// set; a positive watchdog keeps the given intervals unchanged.
TEST(ChannelTimingsTest, WithoutAWatchdogIntervalEveryIntervalIsTheDefault) {
  ChannelTimings odd;
  odd.HeartbeatInterval = 1ms;
  odd.WSPingInterval = 2ms;
  odd.TokenRefreshInterval = 3ms;
  // Zero and a negative length both count as no watchdog.
  for (milliseconds watchdog : {0ms, -5ms}) {
    odd.WatchdogInterval = watchdog;
    ChannelTimings t = ResolveChannelTimings(odd);
    EXPECT_EQ(t.HeartbeatInterval, 300s);
    EXPECT_EQ(t.WatchdogInterval, 10s);
    EXPECT_EQ(t.WSPingInterval, 20s);
    EXPECT_EQ(t.HeartbeatStaleTimeout, 65s);
    EXPECT_EQ(t.JoiningWedgeTimeout, 30s);
    EXPECT_EQ(t.TokenRefreshInterval, 2580s);
  }
  // With a watchdog given, the other given intervals stand, and the stale timeout, never set,
  // stays zero rather than becoming the 65 s default.
  odd.WatchdogInterval = 7ms;
  ChannelTimings t = ResolveChannelTimings(odd);
  EXPECT_EQ(t.HeartbeatInterval, 1ms);
  EXPECT_EQ(t.WatchdogInterval, 7ms);
  EXPECT_EQ(t.HeartbeatStaleTimeout, 0ms);
}

// Two concurrent lookups both get a 401, yet only one token request reaches the gateway; each
// lookup is then replayed with the new access token.
TEST_F(ChannelTest, TwoRequestsRefusedAtOnceShareOneRefreshAndAreBothReplayed) {
  RegisterAtGateway();
  log_level_ = device::kLogNormal;  // the refresh line reaches the console only at debug level
  std::vector<device::SavedTokens> refreshed;
  std::mutex mu;
  options_.on_token_refreshed = [&](device::SavedTokens t) {
    std::lock_guard<std::mutex> lock(mu);
    refreshed.push_back(t);
  };
  MakeChannel();
  // Both lookups are refused before the (slow) refresh answers.
  gw_.Command(R"({"cmd":"queue","endpoint":"device-info","status":401,"body":{"error":"unauthorized"},"times":2})");
  // The token answer is held back 150 ms, so the second 401 arrives while the first refresh is
  // still in flight.
  gw_.Command(R"({"cmd":"queue","endpoint":"token","delay_ms":150,"pass":true})");
  const size_t mark = gw_.Mark();

  std::atomic<int> found{0};
  auto lookup = [&] {
    auto info = ch_->FindDevice(base::Context::Background(), kDeviceId);
    EXPECT_TRUE(info.ok()) << info.error().text();
    if (info.ok() && *info && (*info)->ID == kDeviceId) found++;
  };
  std::thread a(lookup), b(lookup);
  a.join();
  b.join();

  EXPECT_EQ(found.load(), 2);
  Sync();
  // A single token request shows that the second refused lookup waited on the refresh already
  // running instead of starting its own.
  EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("token"), mark).size(), 1u);
  const device::SavedTokens now = ch_->CurrentTokens();
  EXPECT_NE(now.access_token, kAccessToken);
  EXPECT_EQ(now.refresh_token, kRefreshToken);  // the answer carried none: the old one stays
  EXPECT_EQ(now.user_email, "user@example.test");
  Sync();
  auto lookups = gw_.Find(FakeGateway::RequestTo("device-info"), mark);
  // Four lookups: the two refused ones with the old bearer and the two replays with the new one.
  ASSERT_EQ(lookups.size(), 4u);
  std::multiset<std::string> bearers;
  for (const Value& ev : lookups) bearers.insert(FakeGateway::Str(ev, "bearer"));
  EXPECT_EQ(bearers.count(kAccessToken), 2u);
  EXPECT_EQ(bearers.count(now.access_token), 2u);
  {
    std::lock_guard<std::mutex> lock(mu);
    // The refresh callback fires once, with the same tokens the channel now holds.
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(refreshed[0], now);
  }
  // At normal level the file log still has INFO lines and the refresh line, while the console gets
  // no refresh line.
  EXPECT_NE(Log().find("[INFO ] [pid="), std::string::npos);
  EXPECT_NE(Log().find("Session access token refreshed"), std::string::npos);
  EXPECT_EQ(Console().find("Session access token refreshed"), std::string::npos);
}

// The refresh request is an unsigned JSON body with no bearer, carrying the stored refresh token,
// and an answer with all three fields replaces the whole session.
TEST_F(ChannelTest, TokenRefreshBodyAndTheAnswersThatRotateTheSession) {
  MakeChannel();
  const size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"queue","endpoint":"device-info","status":401,"body":{}})");
  gw_.Command(
      R"({"cmd":"queue","endpoint":"token","status":200,"body":{"access_token":"acc-2","refresh_token":"ref-2","user_email":"new@example.test"}})");
  auto info = ch_->FindDevice(base::Context::Background(), "nobody");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_FALSE(info->has_value());  // 404 after the replay: no device, no error
  auto token = gw_.WaitFor(FakeGateway::RequestTo("token"), 5s, mark);
  ASSERT_TRUE(token.has_value());
  // ref-1 is the refresh token set by MakeChannel.
  EXPECT_EQ(FakeGateway::Str(*token, "body"), R"({"grant_type":"refresh_token","refresh_token":"ref-1"})");
  EXPECT_TRUE(token->Find("bearer")->is_null());
  EXPECT_EQ(FakeGateway::Str(*token, "verdict"), "unsigned");
  // Access token, refresh token and user email all come from the token answer.
  EXPECT_EQ(ch_->CurrentTokens(), (device::SavedTokens{"acc-2", "ref-2", "new@example.test"}));
}

// A refresh refused with 400 or 401 marks the session lost and logs one ERROR line; 403 and 500
// only warn and keep the tunnel. Either way the lookup fails with the same text.
TEST_F(ChannelTest, RefusedRefreshesLoseTheSessionOnceAndOthersOnlyWarn) {
  struct Case {
    int status;
    bool lost;
    std::string line;
  } cases[] = {
      {400, true, "[ERROR] [pid="},
      {401, true, "[ERROR] [pid="},
      {403, false,
       "Token refresh temporarily failed (token refresh refused: HTTP 403); keeping tunnel alive for retry"},
      {500, false,
       "Token refresh temporarily failed (token refresh refused: HTTP 500); keeping tunnel alive for retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case gets a fresh channel, so SessionLost from an earlier case cannot carry over.
    MakeChannel();
    const size_t mark = gw_.Mark();
    gw_.Command(R"({"cmd":"queue","endpoint":"device-info","status":401,"body":{},"times":-1})");
    gw_.Command(fmt::format(R"({{"cmd":"queue","endpoint":"token","status":{},"body":{{}}}})", c.status));
    auto info = ch_->FindDevice(base::Context::Background(), kDeviceId);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().text(), "session expired and refresh failed");
    EXPECT_EQ(ch_->SessionLost(), c.lost);
    EXPECT_TRUE(WaitForLog(c.line)) << Log();
    if (c.lost) {
      // Further 401s never ask again and log nothing more.
      auto again = ch_->FindDevice(base::Context::Background(), kDeviceId);
      EXPECT_EQ(again.error().text(), "session expired and refresh failed");
      Sync();
      // Still one token request after the second lookup: a lost session does not retry the
      // refresh.
      EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("token"), mark).size(), 1u);
      const std::string log = Log();
      const std::string expired = fmt::format(
          "Session expired and token refresh failed (token refresh refused: HTTP {}); run 'kelvor login' to "
          "re-authenticate",
          c.status);
      ASSERT_NE(log.find(expired), std::string::npos) << log;
      // find and rfind agree only when the expiry line appears exactly once.
      EXPECT_EQ(log.find(expired), log.rfind(expired));
      // A new login makes the session active again.
      ch_->SetTokens(base::Context::Background(), "acc-9", "ref-9", "");
      EXPECT_FALSE(ch_->SessionLost());
    }
    // Clearing the queue and dropping the channel leaves no leftover answers or threads for the
    // next case.
    gw_.Command(R"({"cmd":"clear_queue"})");
    ch_->Unsubscribe();
    ch_.reset();
  }
}

// The cases run in order on one channel, each queueing at most the answers it needs; an empty
// queue lets the gateway answer from the record made by RegisterAtGateway.
TEST_F(ChannelTest, LookupOutcomes) {
  RegisterAtGateway();
  MakeChannel();
  struct Case {
    std::string queue;  // answers of device-info, "" for the gateway's own
    std::string want_error;
    bool found;
  } cases[] = {
      {"", "", true},
      {R"({"status":404,"body":{"error":"not found"}})", "", false},
      {R"({"status":500,"body":{}})", "lookup device HTTP 500", false},
      // The replay after the refresh is refused again.
      {R"({"status":401,"body":{},"times":2})", "session unauthorized", false},
      {R"({"status":200,"body":{"id":"x","last_seen":"yesterday"}})", "parsing time", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    // The row holds only the answer, so the command and endpoint fields are added here.
    if (!c.queue.empty()) {
      Value q = base::json::Parse(c.queue).value();
      q.Set("cmd", "queue");
      q.Set("endpoint", "device-info");
      Cmd(q);
    }
    auto info = ch_->FindDevice(base::Context::Background(), kDeviceId);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(info.ok());
      EXPECT_NE(info.error().text().find(c.want_error), std::string::npos) << info.error().text();
      // An error case has no device value to check.
      continue;
    }
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->has_value(), c.found);
  }
}

// Registration without keys fails locally and sends nothing, and each HTTP refusal has its own
// message. None of these counts as unreachable, because the tunnel is never dialled.
TEST_F(ChannelTest, RegistrationRefusals) {
  MakeChannel();
  ASSERT_TRUE(ch_->Bootstrap(base::Context::Background()).ok());
  const size_t before = gw_.Mark();
  base::Error no_keys = ch_->RegisterDevice(base::Context::Background(), kDeviceId, "box", "linux", {});
  EXPECT_EQ(no_keys.text(), "device cryptographic keys must be configured before registration");
  EXPECT_FALSE(Unreachable(no_keys));
  Sync();
  // Sync first, so a register request, had one been sent, would already be among the events.
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("device-register"), before).empty());

  ASSERT_TRUE(ch_->ConfigureDeviceCrypto(kDeviceId, keys_).ok());
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {404, std::string("device not found: ") + kDeviceId},
      {403, "device cryptographic verification refused (HTTP 403) — re-pair device if identity keys changed"},
      {500, "register device failed: HTTP 500"},
  };
  for (const Case& c : cases) {
    gw_.Command(fmt::format(R"({{"cmd":"queue","endpoint":"device-register","status":{},"body":{{}}}})", c.status));
    base::Error err = ch_->RegisterDevice(base::Context::Background(), kDeviceId, "box", "linux", {});
    EXPECT_EQ(err.text(), c.want);
    EXPECT_FALSE(Unreachable(err));
  }
  // Every registration here failed before the dial, so the tunnel stayed closed.
  EXPECT_EQ(internal::Inspect(*ch_).ws_state, TunnelState::kClosed);
}

// The gateway refuses the websocket upgrade with 503. Registration itself passes signature checks,
// so only the dial fails, and that failure is reported as unreachable.
TEST_F(ChannelTest, RegistrationBodyAndAnUnreachableTunnel) {
  MakeChannel();
  ASSERT_TRUE(ch_->Bootstrap(base::Context::Background()).ok());
  ASSERT_TRUE(ch_->ConfigureDeviceCrypto(kDeviceId, keys_).ok());
  // This gateway setting stays in force for the rest of the test, so the tunnel cannot open.
  gw_.Command(R"({"cmd":"config","ws_mode":"refuse","ws_refuse_status":503})");
  const size_t mark = gw_.Mark();
  mcp::Tool tool;
  tool.Name = "read_file";
  base::Error err = ch_->RegisterDevice(base::Context::Background(), kDeviceId, "test box", "linux", {tool});
  EXPECT_TRUE(Unreachable(err));
  EXPECT_EQ(err.text(), "dial websocket failed (HTTP 503): websocket: bad handshake");
  EXPECT_EQ(internal::Inspect(*ch_).device_id, kDeviceId);  // id and name stay stored, and calls are taken

  auto reg = gw_.WaitFor(FakeGateway::RequestTo("device-register"), 5s, mark);
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(FakeGateway::Str(*reg, "verdict"), "ok");
  const Value& body = *reg->Find("body_json");
  EXPECT_EQ(FakeGateway::Str(body, "device_id"), kDeviceId);
  EXPECT_EQ(FakeGateway::Str(body, "device_name"), "test box");
  EXPECT_EQ(FakeGateway::Str(body, "status"), "offline");
  EXPECT_EQ(FakeGateway::Str(body, "platform"), "linux");
  EXPECT_EQ(FakeGateway::Str(body, "ed25519_public_key"), keys_.Ed25519PublicB64);
  EXPECT_EQ(FakeGateway::Str(body, "x25519_public_key"), keys_.X25519PublicB64);
  // The single read_file tool given to RegisterDevice is sent in the tools list.
  EXPECT_EQ(Members(body, "tools").size(), 1u);
  const Value* caps = body.Find("capabilities");
  ASSERT_NE(caps, nullptr);
  // The capability app_version must match the top-level app_version.
  EXPECT_EQ(FakeGateway::Str(*caps, "app_version"), FakeGateway::Str(body, "app_version"));
  for (const char* flag : {"transport_ws_v1", "auth_ed25519_pop_v1", "crypto_aes256_gcm_v1"}) {
    ASSERT_NE(caps->Find(flag), nullptr) << flag;
    EXPECT_TRUE(caps->Find(flag)->as_bool()) << flag;
  }
  // The failed dial reported the device offline.
  auto offline = gw_.WaitFor(FakeGateway::EventIs("device_status", {{"status", "offline"}}), 5s, mark);
  EXPECT_TRUE(offline.has_value());
  EXPECT_EQ(internal::Inspect(*ch_).ws_state, TunnelState::kClosed);
}

// Runs one pass through every endpoint the channel uses and checks which carry a verifying
// signature and which go unsigned.
TEST_F(ChannelTest, EverySignedEndpointVerifiesAndTheOthersGoUnsigned) {
  // A version 2 policy is set before connecting, so the sync that readiness starts finds it and
  // applies it once.
  gw_.Command(R"({"cmd":"set_policy","version":2,"policy":{"access_mode":"read_only"}})");
  std::atomic<int> applied{0};
  options_.on_policy_sync = [&](protocol::DevicePolicyEnvelope env) {
    EXPECT_EQ(env.Version, 2);
    EXPECT_EQ(env.Policy.AccessMode, "read_only");
    applied++;
    return base::Error();
  };
  MakeChannel();
  const size_t mark = gw_.Mark();
  MustConnect();
  // Readiness syncs the policy on its own task; the lookup, a call claim,
  // a result over HTTP and the pending list add the rest.
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("policy_ack"), 5s, mark).has_value());
  EXPECT_EQ(applied.load(), 1);
  ASSERT_TRUE(ch_->FindDevice(base::Context::Background(), kDeviceId).ok());
  gw_.Command(R"({"cmd":"new_call","call_id":"c-1","inline":false})");
  ASSERT_EQ(calls_.WaitFor(1).size(), 1u);
  // With the tunnel acknowledgement rejected, the result of c-1 goes to the gateway over HTTP, the
  // only way call-result gets exercised here.
  gw_.Command(R"({"cmd":"config","ws_ack":"reject"})");
  mcp::CallToolResult result;
  result.Content.push_back(mcp::ContentBlock{"text", "pong", "", ""});
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  EXPECT_TRUE(ch_->UpdateCallResult(ctx, "c-1", "completed", result, "", "").ok());
  cancel();
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("call_completed"), 5s, mark).has_value());

  // These eight endpoints must verify and carry the session bearer. Every other request is
  // unsigned, and only device-info carries a bearer.
  const std::set<std::string> signed_endpoints = {"device-register",   "device-status", "device-policy",
                                                  "device-policy-ack", "calls-pending", "call-claim",
                                                  "call-result",       "ws-upgrade"};
  std::set<std::string> seen;
  Sync();
  for (const Value& ev : gw_.Find(FakeGateway::EventIs("request"), mark)) {
    const std::string endpoint = FakeGateway::Str(ev, "endpoint");
    SCOPED_TRACE(endpoint);
    seen.insert(endpoint);
    if (signed_endpoints.count(endpoint)) {
      EXPECT_EQ(FakeGateway::Str(ev, "verdict"), "ok");
      EXPECT_EQ(FakeGateway::Str(ev, "bearer"), kAccessToken);
    } else {
      EXPECT_EQ(FakeGateway::Str(ev, "verdict"), "unsigned");
      EXPECT_EQ(FakeGateway::Str(ev, "bearer"), endpoint == "device-info" ? kAccessToken : "");
    }
  }
  // The signed list is also checked for coverage, so that an endpoint never requested cannot pass
  // unnoticed.
  for (const std::string& e : signed_endpoints) EXPECT_TRUE(seen.count(e)) << e << " was never called";
  EXPECT_TRUE(seen.count("device-info"));
  EXPECT_TRUE(seen.count("mcp-info"));
}

// Without a policy callback nothing is fetched. With one, a policy is applied only from version 1
// up, and acknowledged only when the callback succeeds.
TEST_F(ChannelTest, PolicySyncAppliesFromVersionOneAndAcknowledgesOnlyWhatWasApplied) {
  RegisterAtGateway();
  MakeChannel();
  ASSERT_TRUE(ch_->ConfigureDeviceCrypto(kDeviceId, keys_).ok());
  // Without a callback nothing is fetched.
  size_t mark = gw_.Mark();
  ch_->SyncDevicePolicy();
  Sync();
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("device-policy"), mark).empty());

  struct Case {
    int version;
    bool fail;
    bool applied, acked;
  } cases[] = {
      {0, false, false, false},
      {3, false, true, true},
      {4, true, true, false},
  };
  // A channel whose callback answers as the case at hand says.
  const Case* current = nullptr;
  int applied = 0;
  options_.on_policy_sync = [&](protocol::DevicePolicyEnvelope env) {
    applied++;
    EXPECT_EQ(env.Version, current->version);
    return current->fail ? base::Error::New("child rejected cloud policy") : base::Error();
  };
  // options_ is read only by MakeChannel, so the channel is rebuilt to pick up the callback.
  ch_.reset();
  MakeChannel();
  ASSERT_TRUE(ch_->ConfigureDeviceCrypto(kDeviceId, keys_).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    current = &c;
    applied = 0;
    // The version 0 case sets no policy, and the fetched document is not applied.
    if (c.version > 0) gw_.Command(fmt::format(R"({{"cmd":"set_policy","version":{}}})", c.version));
    mark = gw_.Mark();
    ch_->SyncDevicePolicy();
    auto fetch = gw_.WaitFor(FakeGateway::RequestTo("device-policy"), 5s, mark);
    ASSERT_TRUE(fetch.has_value());
    EXPECT_EQ(FakeGateway::Str(*fetch, "target"), std::string("/device/policy?device_id=") + kDeviceId);
    EXPECT_EQ(applied, c.applied ? 1 : 0);
    Sync();
    auto ack = gw_.Find(FakeGateway::RequestTo("device-policy-ack"), mark);
    ASSERT_EQ(ack.size(), c.acked ? 1u : 0u);
    // The acknowledgement names the device and the version that was just applied.
    if (c.acked) {
      EXPECT_EQ(FakeGateway::Str(ack[0], "body"),
                fmt::format(R"({{"device_id":"{}","version":{}}})", kDeviceId, c.version));
    }
  }
}

// Bootstrap trims the gateway's version and build and derives the envelope key from the device's
// X25519 private key, the gateway's public key and the device id. A document without a gateway key
// keeps the earlier envelope key.
TEST_F(ChannelTest, BootstrapTakesTheGatewayKeyAndBuildAndAKeylessDocumentKeepsTheEnvelopeKey) {
  // The surrounding whitespace is there to show that ServerBuildInfo trims it.
  gw_.Command(R"({"cmd":"config","server_version":" 2.1.0 \n","server_build_commit":" abc123 "})");
  MakeChannel();
  ASSERT_TRUE(ch_->ConfigureDeviceCrypto(kDeviceId, keys_).ok());
  // Keys alone derive no envelope key before bootstrap has given a gateway key.
  EXPECT_EQ(internal::Inspect(*ch_).envelope_key, "");  // no gateway key yet
  ASSERT_TRUE(ch_->Bootstrap(base::Context::Background()).ok());
  EXPECT_EQ(ch_->ServerBuildInfo(), (std::pair<std::string, std::string>{"2.1.0", "abc123"}));
  const std::string key = internal::Inspect(*ch_).envelope_key;
  EXPECT_EQ(key, protocol::DeriveEnvelopeKey(keys_.X25519PrivateB64, gw_.server_public_key(), kDeviceId).value());

  // From here on mcp-info reports an empty gateway key.
  gw_.Command(R"({"cmd":"config","mcp_info_overrides":{"serverX25519PublicKey":""}})");
  ASSERT_TRUE(ch_->Bootstrap(base::Context::Background()).ok());
  EXPECT_EQ(internal::Inspect(*ch_).envelope_key, key);
  // With no gateway key known, new keys derive nothing, and that is no error.
  EXPECT_TRUE(ch_->ConfigureDeviceCrypto(kDeviceId, protocol::GenerateDeviceKeyPair().value()).ok());
  EXPECT_EQ(internal::Inspect(*ch_).envelope_key, key);

  struct Case {
    std::string queue;
    std::string want;
  } failures[] = {
      {R"({"cmd":"queue","endpoint":"mcp-info","status":502,"body":{}})", "bootstrap failed: HTTP 502"},
      {R"({"cmd":"queue","endpoint":"mcp-info","status":200,"body":"not json"})", "invalid character"},
      {R"({"cmd":"queue","endpoint":"mcp-info","drop":true})", "fetch /api/mcp-info: Get \""},
  };
  // Each queued failure is used up by one Bootstrap: an HTTP error status, a body that is not
  // JSON, and a dropped connection.
  for (const Case& c : failures) {
    gw_.Command(c.queue);
    auto info = ch_->Bootstrap(base::Context::Background());
    ASSERT_FALSE(info.ok()) << c.queue;
    EXPECT_NE(info.error().text().find(c.want), std::string::npos) << info.error().text();
  }
}

}  // namespace
}  // namespace kelvor::remoteagent::channel
