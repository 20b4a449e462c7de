// The Agent's start-up (pairing, a restored session, a device the gateway
// no longer knows or cannot confirm, failures), its foreground run and its
// shutdown with the offline report.
#include "remoteagent/agent.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "remoteagent/agent_fixture.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/lockfile.h"
#include "remoteagent/ops/offline_report.h"
#include "testutil/dead_process.h"
#include "testutil/silent_gateway.h"

namespace kelvor::remoteagent::agent_testing {
namespace {

TEST_F(AgentTest, PairsWithPKCESavesTheSessionAndRegistersTheChildsTools) {
  speed_ = kPairingSpeed;
  gw_.Command(R"({"cmd":"pairing","device_id":"dev-paired","polls":["authorization_pending","slow_down","approve"]})");
  MakeAgent(BaseOptions());
  {
    // The interval of 1 s, and 3 s after the slow-down.
    QuietPollWaits quiet(gw_, *env_, {1s, 1s, 3s}, kQuietSpeed);
    StartReady();
  }

  auto started = gw_.WaitFor(FakeGateway::EventIs("pairing_started"));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(FakeGateway::Str(*started, "client_id"), "kelvor-device");
  EXPECT_EQ(FakeGateway::Str(*started, "code_challenge_method"), "S256");
  auto polls = gw_.WaitForCount(FakeGateway::EventIs("pairing_poll"), 3);
  ASSERT_EQ(polls.size(), 3u);
  for (const Value& poll : polls) {
    EXPECT_TRUE(poll.Find("pkce_ok")->as_bool());
    EXPECT_TRUE(poll.Find("client_id_ok")->as_bool());
  }

  device::PersistedConfig saved = Saved();
  EXPECT_EQ(saved.device_id, "dev-paired");
  ASSERT_TRUE(saved.auth_context.has_value());
  EXPECT_EQ(saved.auth_context->server_origin, gw_.origin());
  ASSERT_TRUE(saved.session.has_value());
  EXPECT_FALSE(saved.session->refresh_token.empty());
  EXPECT_EQ(TempDir::PermissionBits(SessionPath()), 0600u);
  EXPECT_TRUE(dir_.Exists("device/identity.dev-paired.json"));

  auto reg = gw_.WaitFor(FakeGateway::RequestTo("device-register"));
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(FakeGateway::Str(*reg, "verdict"), "ok");
  const Value& body = *reg->Find("body_json");
  EXPECT_EQ(FakeGateway::Str(body, "platform"), "linux");
  EXPECT_EQ(FakeGateway::Str(body, "device_name"), "agent test box");
  EXPECT_EQ(body.Find("tools")->as_array().size(), 32u);

  const std::string out = out_.str();
  EXPECT_EQ(out.rfind("Starting Kelvor Remote Agent...\n", 0), 0u) << out;
  EXPECT_NE(out.find("Please complete authentication"), std::string::npos) << out;
  EXPECT_NE(out.find("Device ready: agent test box (ID: dev-paired, Status: Online)\n"), std::string::npos) << out;
  EXPECT_EQ(agent_->DeviceID(), "dev-paired");
}

TEST_F(AgentTest, RestoresASavedSessionWithoutPairing) {
  Options o = BaseOptions();
  o.DeviceName = "  \t ";
  StartSaved(o);
  gw_.Command(R"({"cmd":"sleep","ms":0})");
  EXPECT_TRUE(gw_.Find(FakeGateway::EventIs("pairing_started")).empty());
  auto lookup = gw_.WaitFor(FakeGateway::RequestTo("device-info"));
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(FakeGateway::Str(*lookup, "bearer"), kAccess);
  auto registered = gw_.WaitFor(FakeGateway::EventIs("device_registered", {{"device_id", kDeviceId}}));
  ASSERT_TRUE(registered.has_value());
  EXPECT_FALSE(registered->Find("key_changed")->as_bool());
  // A blank name registers the host name.
  auto reg = gw_.WaitFor(FakeGateway::RequestTo("device-register"));
  EXPECT_EQ(FakeGateway::Str(*reg->Find("body_json"), "device_name"), ops::HostDeviceName());
  EXPECT_EQ(out_.str(), "Starting Kelvor Remote Agent...\nDevice ready: " + ops::HostDeviceName() +
                            " (ID: " + std::string(kDeviceId) + ", Status: Online)\n");
  EXPECT_TRUE(WaitForLog("Device ready name="));
}

TEST_F(AgentTest, ASavedDeviceTheGatewayNoLongerKnowsIsDeletedAndPairedAgain) {
  speed_ = kPairingSpeed;
  WriteSaved();
  gw_.Command(R"({"cmd":"remove_device","device_id":"dev-agent-1"})");
  gw_.Command(R"({"cmd":"pairing","device_id":"dev-new"})");
  MakeAgent(BaseOptions());
  {
    QuietPollWaits quiet(gw_, *env_, {1s}, kQuietSpeed);
    StartReady();
  }
  EXPECT_NE(out_.str().find("Persisted device dev-agent-1 was revoked or expired; re-authorizing...\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(Saved().device_id, "dev-new");
  EXPECT_EQ(agent_->DeviceID(), "dev-new");
}

// Three lookups that fail pair the device again, but device.json stays
// until the new session replaces it: a pairing that is refused loses
// nothing.
TEST_F(AgentTest, AnUnconfirmedDeviceKeepsItsFileUntilTheNewSessionIsSaved) {
  speed_ = kPairingSpeed;
  for (const std::string outcome : {"approve", "deny"}) {
    SCOPED_TRACE(outcome);
    WriteSaved();
    const std::string before = TempDir::ReadAll(SessionPath());
    gw_.Command(R"({"cmd":"queue","endpoint":"device-info","status":500,"times":3})");
    gw_.Command(R"({"cmd":"pairing","device_id":"dev-repaired","polls":["authorization_pending",")" + outcome +
                R"("]})");
    const size_t mark = gw_.Mark();
    MakeAgent(BaseOptions());
    base::Error err;
    {
      QuietPollWaits quiet(gw_, *env_, {1s, 1s}, kQuietSpeed);
      err = agent_->Start(base::Context::Background());
    }

    EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("device-info"), mark).size(), 3u);
    EXPECT_NE(out_.str().find("Persisted device dev-agent-1 was revoked"), std::string::npos);
    if (outcome == "approve") {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(Saved().device_id, "dev-repaired");
      agent_->Shutdown();
    } else {
      EXPECT_EQ(err.text(), "The user denied the pairing");
      EXPECT_EQ(TempDir::ReadAll(SessionPath()), before);
    }
    agent_.reset();
    gw_.Command(R"({"cmd":"clear_queue"})");
  }
}

// A holder of device.json's lock that was killed (kill -9) while it saved
// leaves its lock file behind. The next start breaks it at once (no wait
// for it), saves the session it pairs, and the start after that reuses the
// saved session instead of pairing again.
TEST_F(AgentTest, ALockLeftByAKilledHolderCostsTheNextStartNothing) {
  speed_ = 1;  // real time, but for the pairing's poll: a lock wait would show whole
  WriteSaved();
  gw_.Command(R"({"cmd":"remove_device","device_id":"dev-agent-1"})");
  gw_.Command(R"({"cmd":"pairing","device_id":"dev-new"})");
  dir_.WriteFile("device/device.json.lock",
                 "{\"pid\":" + std::to_string(testutil::DeadPID()) + ",\"created_at\":1700000000000}");
  MakeAgent(BaseOptions());
  const auto start = env_->Now();
  {
    QuietPollWaits quiet(gw_, *env_, {1s}, kQuietSpeed);
    StartReady();
  }
  EXPECT_LT(env_->Now() - start, device::kSessionLockWait) << "the start waited for the dead holder's lock";
  EXPECT_EQ(Saved().device_id, "dev-new");
  EXPECT_FALSE(dir_.Exists("device/device.json.lock"));
  agent_->Shutdown();
  agent_.reset();

  const size_t mark = gw_.Mark();
  MakeAgent(BaseOptions());
  StartReady();
  EXPECT_EQ(agent_->DeviceID(), "dev-new");
  gw_.Command(R"({"cmd":"sleep","ms":0})");
  EXPECT_TRUE(gw_.Find(FakeGateway::EventIs("pairing_started"), mark).empty()) << "paired again";
}

// A session that cannot be saved is no start: it would be paired again at
// every start. The save's reason ends the start and is in agent.log.
TEST_F(AgentTest, ASessionThatCannotBeSavedFailsTheStartWithTheReason) {
  speed_ = kPairingSpeed;
  gw_.Command(R"({"cmd":"pairing","device_id":"dev-unsaved"})");
  auto held = device::AcquireFileLock(SessionPath(), 0ms);  // a live holder: this process
  ASSERT_TRUE(held.ok()) << held.error().text();
  MakeAgent(BaseOptions());
  base::Error err;
  {
    QuietPollWaits quiet(gw_, *env_, {1s}, kQuietSpeed);
    err = agent_->Start(base::Context::Background());
  }
  const std::string want =
      "save session to " + SessionPath() + ": timed out waiting for cross-process lock " + SessionPath() + ".lock";
  EXPECT_EQ(err.text(), want);
  EXPECT_TRUE(WaitForLog("ERROR")) << Log();
  EXPECT_NE(Log().find(want), std::string::npos) << Log();
  EXPECT_FALSE(dir_.Exists("device/device.json"));
}

TEST_F(AgentTest, AChildThatCannotStartEndsStartUpBeforeAnyRequest) {
  Options o = BaseOptions();
  o.ChildCommand = dir_.Sub("no-such-program");
  MakeAgent(o);
  const size_t mark = gw_.Mark();
  base::Error err = agent_->Start(base::Context::Background());
  EXPECT_EQ(err.text().rfind("start local MCP server: ", 0), 0u) << err.text();
  gw_.Command(R"({"cmd":"sleep","ms":0})");
  EXPECT_TRUE(gw_.Find(FakeGateway::EventIs("request"), mark).empty());
}

TEST_F(AgentTest, AnUnreachableTunnelOnlyWarnsAndTheWatchdogConnectsLater) {
  gw_.Command(R"({"cmd":"queue","endpoint":"ws-upgrade","status":503})");
  Options o = BaseOptions();
  o.Timings = channel::DefaultChannelTimings();
  o.Timings.WatchdogInterval = 100ms;
  WriteSaved();
  MakeAgent(o);
  base::Error err = agent_->Start(base::Context::Background());
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_NE(err_.str().find("Warning: tunnel initially unreachable (dial websocket failed (HTTP 503)"),
            std::string::npos)
      << err_.str();
  EXPECT_EQ(out_.str().find("Device ready"), std::string::npos) << out_.str();
  EXPECT_TRUE(gw_.WaitFor(FakeGateway::EventIs("ws_open"), 10s));
}

// The built-in shutdown answers first and then ends the agent; the
// foreground run returns only once that shutdown has finished, its
// (slowed) offline report included.
TEST_F(AgentTest, TheShutdownToolEndsTheForegroundRunAfterTheOfflineReport) {
  WriteSaved();
  MakeAgent(BaseOptions());
  const size_t mark = gw_.Mark();
  auto run = std::async(std::launch::async, [&] { return agent_->RunUntilSignal(base::Context::Background(), {}); });
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("response", {{"endpoint", "calls-pending"}}), 15s, mark));
  // 600 ms, on the agent's clock too: the shutdown runs in real time.
  gw_.Command(R"({"cmd":"queue","endpoint":"device-status","delay_ms":600,"pass":true})");

  const auto asked = env_->Now();
  auto result = CallAndWait(Parse(R"({"tool_name":"shutdown"})"));
  ASSERT_TRUE(result.has_value());
  // The answer is in: the rest of the delay passes fast, and the shutdown
  // after it runs in real time, so that the offline child's wait is not
  // outlasted by a sanitized child starting on a busy machine.
  env_->SetSpeedUntil(kQuietSpeed, asked + internal::kShutdownDelay, 1);
  EXPECT_EQ(FakeGateway::Str(*result, "status"), "completed");
  EXPECT_TRUE(
      std::regex_match(TextOf(*result), std::regex(R"(Shutdown initialized at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << TextOf(*result);

  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
  EXPECT_TRUE(agent_->ShutdownDone());
  EXPECT_GE(env_->Now() - asked, internal::kShutdownDelay + 600ms);
  gw_.Command(R"({"cmd":"sleep","ms":0})");
  auto offline = gw_.Find(FakeGateway::EventIs("device_status", {{"status", "offline"}}), mark);
  ASSERT_EQ(offline.size(), 1u);
  auto post = gw_.Find(
      [](const Value& ev) {
        return FakeGateway::Str(ev, "event") == "request" && FakeGateway::Str(ev, "endpoint") == "device-status" &&
               FakeGateway::Str(ev, "body").find("offline") != std::string::npos;
      },
      mark);
  ASSERT_FALSE(post.empty());
  EXPECT_EQ(FakeGateway::Str(post.back(), "bearer"), kAccess);
  EXPECT_EQ(FakeGateway::Str(post.back(), "verdict"), "ok");
  EXPECT_TRUE(WaitUntil([] { return ChildrenRunning(KELVOR_BIN).empty(); }, 5s));
}

TEST_F(AgentTest, ASignalShutsDownGracefully) {
  WriteSaved();
  MakeAgent(BaseOptions());
  auto [sig_ctx, raise] = base::Context::WithCancel(base::Context::Background());
  StopSignal signals{sig_ctx, [] { return SIGTERM; }};
  const size_t mark = gw_.Mark();
  auto run =
      std::async(std::launch::async, [&] { return agent_->RunUntilSignal(base::Context::Background(), signals); });
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("response", {{"endpoint", "calls-pending"}}), 15s, mark));
  raise();
  ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
  EXPECT_NE(out_.str().find("\nReceived terminated, initiating graceful shutdown...\n"), std::string::npos)
      << out_.str();
  EXPECT_TRUE(gw_.WaitFor(FakeGateway::EventIs("device_status", {{"status", "offline"}}), 5s, mark));
  EXPECT_TRUE(WaitForLog("Shutting down remote agent (device_id=dev-agent-1)"));
}

TEST_F(AgentTest, ASignalDuringPairingStopsTheChildAndEndsTheRun) {
  speed_ = kPairingSpeed;
  gw_.Command(R"({"cmd":"pairing","polls":["authorization_pending"]})");
  MakeAgent(BaseOptions());
  auto [sig_ctx, raise] = base::Context::WithCancel(base::Context::Background());
  StopSignal signals{sig_ctx, [] { return SIGINT; }};
  const size_t mark = gw_.Mark();
  std::optional<QuietPollWaits> quiet;
  quiet.emplace(gw_, *env_, std::vector<std::chrono::milliseconds>{1s}, kQuietSpeed);
  auto run =
      std::async(std::launch::async, [&] { return agent_->RunUntilSignal(base::Context::Background(), signals); });
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("pairing_poll"), 15s, mark));
  quiet.reset();
  EXPECT_FALSE(ChildrenRunning(KELVOR_BIN).empty());
  raise();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.get().text(), "context canceled");
  EXPECT_TRUE(WaitUntil([] { return ChildrenRunning(KELVOR_BIN).empty(); }, 5s));
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("device-register"), mark).empty());
}

// A token refresh under way when the shutdown begins, at a gateway that
// rotates refresh tokens and refuses the old access token: the offline
// report waits for the refresh and reports with its tokens (the old refresh
// token is refused once the refresh is done).
TEST_F(AgentTest, TheOfflineReportWaitsForARefreshUnderWayAndUsesItsTokens) {
  StartSaved(BaseOptions());
  gw_.Command(R"({"cmd":"config","rotate_refresh":true})");
  // The agent's refresh is answered after 600 ms; one sent meanwhile only
  // after 1500 ms, when the first has rotated the refresh token (on the
  // agent's clock).
  const auto real_ms = [&](std::chrono::milliseconds d) {
    return std::to_string(std::chrono::ceil<std::chrono::milliseconds>(env_->RealDuration(d)).count());
  };
  gw_.Command(R"({"cmd":"queue","endpoint":"token","answers":[{"delay_ms":)" + real_ms(600ms) +
              R"(,"pass":true},{"delay_ms":)" + real_ms(1500ms) + R"(,"pass":true}]})");
  // Marked before the refusal: a start-up request still under way on a busy
  // machine may be the one refused, and its refresh is the one under way.
  const size_t mark = gw_.Mark();
  gw_.Command(std::string(R"({"cmd":"tokens","reject_access":[")") + kAccess + R"("]})");
  gw_.Command(R"({"cmd":"policy_sync"})");  // its request is refused: 401, then the refresh
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::RequestTo("token"), 5s, mark));
  // The offline child's wait in real time: a sanitized child starting on a
  // busy machine must not outlast it.
  env_->SetSpeed(1);
  agent_->Shutdown();

  auto refreshed = gw_.WaitFor(FakeGateway::EventIs("token_refreshed", {{"old_refresh_token", kRefresh}}), 5s, mark);
  ASSERT_TRUE(refreshed.has_value());
  auto offline = gw_.WaitFor(FakeGateway::EventIs("device_status", {{"status", "offline"}}), 5s, mark);
  ASSERT_TRUE(offline.has_value()) << "no offline report";
  auto posts = gw_.Find(
      [](const Value& ev) {
        return FakeGateway::Str(ev, "event") == "request" && FakeGateway::Str(ev, "endpoint") == "device-status" &&
               FakeGateway::Str(ev, "body").find("offline") != std::string::npos;
      },
      mark);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(FakeGateway::Str(posts[0], "bearer"), FakeGateway::Str(*refreshed, "access_token"));
  EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("token"), mark).size(), 1u);
}

// The offline child gets the tokens on its standard input only, never in
// its arguments or environment, and its output goes nowhere; when it fails
// or overstays its wait, the report is made in process.
TEST_F(AgentTest, TheOfflineChildGetsTheTokensOnStandardInputOnly) {
  const std::string script = dir_.Write("offline.sh", R"sh(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$@" > "$d/args"
env > "$d/env"
cat > "$d/stdin"
target=$(readlink /proc/$$/fd/1)
echo "$target" > "$d/stdout"
echo "noise"
echo "noise" >&2
case "$(cat "$d/mode")" in
  fail) exit 3 ;;
  hang) : > "$d/hung"; exec sleep 30.5 ;;
esac
exit 0
)sh");
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  struct Case {
    std::string mode;
    bool no_proxy;
    bool in_process;  // the agent reports offline itself
  };
  for (const Case& c : {Case{"ok", false, false}, Case{"fail", true, true}, Case{"hang", false, true}}) {
    SCOPED_TRACE(c.mode);
    dir_.WriteFile("mode", c.mode);
    WriteSaved();
    Options o = BaseOptions();
    o.NoProxy = c.no_proxy;
    o.setup.offline_program = script;
    MakeAgent(o);
    StartReady();
    const size_t mark = gw_.Mark();
    const auto began = env_->Now();
    // Once the hanging child has written everything, nothing is to happen
    // until its wait runs out: that stretch passes fast, and the in-process
    // report after it has its bound at the test's speed again.
    std::thread skip;
    if (c.mode == "hang") {
      skip = std::thread([&] {
        if (WaitUntil([&] { return dir_.Exists("hung"); }, 10s)) {
          env_->SetSpeedUntil(kQuietSpeed, began + internal::kOfflineChildWait, speed_);
        }
      });
    }
    agent_->Shutdown();
    if (skip.joinable()) skip.join();
    // The child's wait, then at most the in-process report's bound.
    EXPECT_LT(env_->Now() - began, internal::kOfflineChildWait + ops::kOfflineReportBound + 2s);
    agent_.reset();

    EXPECT_EQ(dir_.ReadFile("args"), "_offline_sync\n" + gw_.origin() + "\n" + kDeviceId + "\n" + SessionPath() + "\n");
    EXPECT_EQ(dir_.ReadFile("stdin"), std::string(kAccess) + "\n" + kRefresh + "\n");
    const std::string env = dir_.ReadFile("env");
    EXPECT_EQ(env.find(kAccess), std::string::npos);
    EXPECT_EQ(env.find(kRefresh), std::string::npos);
    EXPECT_EQ(env.find("KELVOR_NO_PROXY=1") != std::string::npos, c.no_proxy);
    // Where it tells what becomes of the saved session.
    EXPECT_NE(env.find("\nKELVOR_AGENT_LOG=" + LogPath() + "\n"), std::string::npos) << env;
    EXPECT_EQ(dir_.ReadFile("stdout"), "/dev/null\n");
    gw_.Command(R"({"cmd":"sleep","ms":0})");
    EXPECT_EQ(gw_.Find(FakeGateway::EventIs("device_status", {{"status", "offline"}}), mark).size(),
              c.in_process ? 1u : 0u);
  }
  // The hanging child was killed with its group.
  EXPECT_TRUE(WaitUntil([] { return !AnyProcessWith("sleep 30.5"); }, 5s));
}


// A pairing whose device keys cannot be saved (where the key file goes
// there is a directory) fails the start, and no session is saved: the
// device does not count as paired.
TEST_F(AgentTest, APairingWhoseKeysCannotBeSavedLeavesNoSession) {
  speed_ = kPairingSpeed;
  gw_.Command(R"({"cmd":"pairing","device_id":"dev-nokeys"})");
  auto keys = device::IdentityFilePath(SessionPath(), "dev-nokeys");
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  std::filesystem::create_directories(*keys + "/in-the-way");
  MakeAgent(BaseOptions());
  base::Error err;
  {
    QuietPollWaits quiet(gw_, *env_, {1s}, kQuietSpeed);
    err = agent_->Start(base::Context::Background());
  }
  EXPECT_EQ(err.text().rfind("initialize device cryptographic identity: ", 0), 0u) << err.text();
  EXPECT_FALSE(dir_.Exists("device/device.json")) << TempDir::ReadAll(SessionPath());
}

// A gateway that takes the connection and never answers: the start names
// the gateway it waits for as it begins (a login starts no agent and does
// not say so), and its failure says that the gateway did not answer.
TEST_F(AgentTest, AGatewayThatNeverAnswersIsNamedAndToldAsSuch) {
  testutil::SilentGateway silent;  // the client's 20 s pass in 2 s
  struct Case {
    bool pairing_only;
    std::string first_line;
  } cases[] = {
      {true, "Contacting the gateway at " + silent.origin() + "...\n"},
      {false, "Starting Kelvor Remote Agent...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    Options o = BaseOptions();
    o.ServerURL = silent.origin();
    o.setup.pairing_only = c.pairing_only;
    MakeAgent(o);
    const std::string before = out_.str();
    base::Error err = agent_->Start(base::Context::Background());
    EXPECT_EQ(err.text().rfind("the gateway at " + silent.origin() + " did not answer: ", 0), 0u) << err.text();
    EXPECT_NE(err.text().find("context deadline exceeded"), std::string::npos) << err.text();
    EXPECT_EQ(out_.str().substr(before.size()), c.first_line);
    agent_->Shutdown();
    agent_.reset();
  }
}

}  // namespace
}  // namespace kelvor::remoteagent::agent_testing
