#include "remoteagent/ops/status_snapshot.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "base/json.h"
#include "remoteagent/device/identity.h"
#include "remoteagent/device/lockfile.h"
#include "remoteagent/device/persisted_config.h"
#include "remoteagent/device/session_file.h"
#include "testutil/fake_gateway.h"
#include "testutil/real_world_env.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace kelvor::remoteagent::ops {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testutil::FakeGateway;
using testutil::ScopedEnv;
using testutil::TempDir;

constexpr char kDevice[] = "dev-status-1";

Value Parsed(const std::string& json) { return base::json::Parse(json).value(); }

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.ok()) << gw_.error();
    opts_.agent_pid_path = dir_.Sub("agent.pid");
  }

  // device.json for the fake gateway's device, with the given tokens and
  // saved origin ("" leaves authContext out).
  void SavePairing(const std::string& origin, const std::string& access, const std::string& refresh) {
    device::PersistedConfig config;
    config.device_id = kDevice;
    if (!origin.empty()) config.auth_context = device::AuthContext{origin};
    config.session = device::SavedTokens{access, refresh, "user@example.test"};
    dir_.WriteFile("device.json", device::EncodePersistedConfig(config));
  }

  void RegisterDevice(FakeGateway& gw) {
    gw.Command(std::string(R"({"cmd":"register_device","device_id":")") + kDevice +
               R"(","device_name":"build-box","status":"online","tools":[)"
               R"({"name":"read_file","inputSchema":{"type":"object"}},)"
               R"({"name":"exec_command","inputSchema":{"type":"object"}}]})");
    gw.Command(R"({"cmd":"set_device","last_seen":"2026-03-05T14:07:09Z"})");
  }

  std::string ConfigPath() const { return dir_.Sub("device.json"); }
  std::string Json(const StatusSnapshot& s) const { return base::json::Encode(s, 2); }

  TempDir dir_;
  ScopedEnv device_dir_{"KELVOR_DEVICE_CONFIG_DIR", dir_.path()};
  ScopedEnv no_proxy_{"KELVOR_NO_PROXY", "1"};
  FakeGateway& gw_ = FakeGateway::Shared();
  StatusOptions opts_;
};

TEST_F(StatusTest, UnpairedMachineStillProbesTheGatewayAndMeasuresItsClock) {
  gw_.Command(R"({"cmd":"config","date_shift_s":120})");
  const StatusSnapshot s = InspectStatus(gw_.origin() + "/", ConfigPath(), opts_);
  EXPECT_FALSE(s.Paired);
  EXPECT_TRUE(s.DeviceID.empty());
  EXPECT_EQ(s.ServerOrigin, gw_.origin());
  EXPECT_TRUE(s.ServerReachable) << s.ServerError;
  EXPECT_TRUE(s.ServerError.empty());
  // The Date header has whole seconds.
  EXPECT_GT(s.ClockSkewMS, 119000);
  EXPECT_LT(s.ClockSkewMS, 121000);
  EXPECT_FALSE(s.DaemonRunning);
  EXPECT_EQ(s.ConfigPath, ConfigPath());
  EXPECT_EQ(s.LogPath, dir_.Sub("logs/agent.log"));
  EXPECT_EQ(s.OSArch, "linux/amd64");
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("device-info")).empty());

  const Value json = Parsed(Json(s));
  for (const char* absent : {"daemon_pid", "user_email", "device_id", "device_name", "remote_status", "tools_count",
                             "last_seen", "ed25519_fingerprint", "server_error"}) {
    EXPECT_EQ(json.Find(absent), nullptr) << absent;
  }
  EXPECT_EQ(json.Find("paired")->as_bool(), false);
  EXPECT_EQ(json.Find("server_reachable")->as_bool(), true);
}

TEST_F(StatusTest, PairedDeviceProbesItsSavedOriginAndShowsTheGatewayRecord) {
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  RegisterDevice(gw_);
  SavePairing(gw_.origin(), "A1", "R1");
  auto keys = device::LoadOrCreateDeviceIdentity(ConfigPath(), gw_.origin(), kDevice);
  ASSERT_TRUE(keys.ok()) << keys.error().text();

  const StatusSnapshot s = InspectStatus("", ConfigPath(), opts_);
  ::tzset();
  EXPECT_TRUE(s.Paired);
  EXPECT_EQ(s.ServerOrigin, gw_.origin());
  EXPECT_EQ(s.DeviceID, kDevice);
  EXPECT_EQ(s.UserEmail, "user@example.test");
  EXPECT_EQ(s.DeviceName, "build-box");
  EXPECT_EQ(s.RemoteStatus, "online");
  EXPECT_EQ(s.ToolsCount, 2);
  EXPECT_EQ(s.LastSeen, "2026-03-05 14:07:09");
  EXPECT_EQ(s.Ed25519Fingerprint, shortFingerprint(keys->Ed25519PublicB64));
  EXPECT_TRUE(s.Ed25519Fingerprint.starts_with("SHA256:"));

  auto lookup = gw_.WaitFor(FakeGateway::RequestTo("device-info"), 5s);
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(FakeGateway::Str(*lookup, "bearer"), "A1");
  EXPECT_EQ(FakeGateway::Str(*lookup, "verdict"), "unsigned");

  // Keys in the order of the record.
  const std::string json = Json(s);
  size_t last = 0;
  for (const char* key : {"version", "os_arch", "config_path", "log_path", "daemon_running", "paired", "user_email",
                          "device_id", "device_name", "remote_status", "tools_count", "last_seen",
                          "ed25519_fingerprint", "server_origin", "server_reachable", "checked_at"}) {
    const size_t at = json.find(std::string("\"") + key + "\":");
    ASSERT_NE(at, std::string::npos) << key << " in " << json;
    EXPECT_GT(at, last) << key;
    last = at;
  }
}

TEST_F(StatusTest, RejectedTokenIsRefreshedOnceAndSavedUnderTheLock) {
  RegisterDevice(gw_);
  gw_.Command(R"({"cmd":"config","rotate_refresh":true})");
  gw_.Command(R"({"cmd":"tokens","reject_access":["A1"]})");
  SavePairing(gw_.origin(), "A1", "R1");

  const StatusSnapshot s = InspectStatus("", ConfigPath(), opts_);
  EXPECT_EQ(s.DeviceName, "build-box");
  auto refreshed = gw_.WaitFor(FakeGateway::EventIs("token_refreshed", {{"old_refresh_token", "R1"}}), 5s);
  ASSERT_TRUE(refreshed.has_value());
  const std::string access = FakeGateway::Str(*refreshed, "access_token");
  const std::string refresh = FakeGateway::Str(*refreshed, "refresh_token");
  ASSERT_NE(refresh, "R1");

  auto token_req = gw_.WaitFor(FakeGateway::RequestTo("token"), 5s);
  ASSERT_TRUE(token_req.has_value());
  EXPECT_EQ(FakeGateway::Str(*token_req, "body"), R"({"grant_type":"refresh_token","refresh_token":"R1"})");
  EXPECT_EQ(token_req->Find("bearer")->is_null(), true);

  auto saved = device::DecodePersistedConfig(dir_.ReadFile("device.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->session->access_token, access);
  EXPECT_EQ(saved->session->refresh_token, refresh);
  EXPECT_EQ(saved->session->user_email, "user@example.test");
  EXPECT_EQ(saved->auth_context->server_origin, gw_.origin());
  EXPECT_EQ(TempDir::PermissionBits(ConfigPath()), 0600u);
  EXPECT_FALSE(dir_.Exists("device.json.lock"));

  auto lookups = gw_.WaitForCount(FakeGateway::RequestTo("device-info"), 2, 5s);
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(FakeGateway::Str(lookups[1], "bearer"), access);
}

// A logout while the refresh is under way: the status waits for the lock,
// reads the file again, and does not bring the deleted session back.
// The real world, counting its sleeps: those of a wait for a held lock.
class CountingSleeps final : public testutil::RealWorldEnv {
 public:
  bool Sleep(const base::Context& ctx, base::Clock::duration d) const override {
    ++sleeps_;
    return env::Env::Sleep(ctx, d);
  }
  int sleeps() const { return sleeps_.load(); }

 private:
  mutable std::atomic<int> sleeps_{0};
};

TEST_F(StatusTest, RefreshDoesNotRecreateASessionRemovedMeanwhile) {
  CountingSleeps env;
  opts_.env = &env;
  RegisterDevice(gw_);
  gw_.Command(R"({"cmd":"tokens","reject_access":["A1"]})");
  SavePairing(gw_.origin(), "A1", "R1");
  auto held = device::AcquireFileLock(ConfigPath(), 1s);
  ASSERT_TRUE(held.ok());

  auto status = std::async(std::launch::async, [&] { return InspectStatus("", ConfigPath(), opts_); });
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("token_refreshed"), 10s).has_value());
  // It waits for the lock before it writes: it has found it held twice.
  EXPECT_TRUE(testutil::WaitUntil([&] { return env.sleeps() >= 2; }, 10s));
  EXPECT_EQ(status.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(dir_.ReadFile("device.json").find("\"A1\"") != std::string::npos, true);
  std::filesystem::remove(ConfigPath());
  ASSERT_TRUE(held->Release().ok());
  const StatusSnapshot s = status.get();
  EXPECT_EQ(s.DeviceName, "build-box");
  EXPECT_FALSE(dir_.Exists("device.json"));

  // A file that holds other tokens by then is left as it is too.
  SavePairing(gw_.origin(), "A1", "R1");
  held = device::AcquireFileLock(ConfigPath(), 1s);
  ASSERT_TRUE(held.ok());
  const size_t mark = gw_.Mark();
  status = std::async(std::launch::async, [&] { return InspectStatus("", ConfigPath(), opts_); });
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("token_refreshed"), 10s, mark).has_value());
  SavePairing(gw_.origin(), "A9", "R9");
  ASSERT_TRUE(held->Release().ok());
  status.get();
  EXPECT_EQ(device::DecodePersistedConfig(dir_.ReadFile("device.json"))->session->access_token, "A9");
}

TEST_F(StatusTest, RunningAgentKeepsItsSessionUntouched) {
  RegisterDevice(gw_);
  gw_.Command(R"({"cmd":"tokens","reject_access":["A1"]})");
  SavePairing(gw_.origin(), "A1", "R1");
  const std::string before = dir_.ReadFile("device.json");
  dir_.WriteFile("agent.pid", std::to_string(::getpid()) + "\n");

  const StatusSnapshot s = InspectStatus("", ConfigPath(), opts_);
  EXPECT_TRUE(s.DaemonRunning);
  EXPECT_EQ(s.DaemonPID, ::getpid());
  EXPECT_TRUE(s.Paired);
  EXPECT_TRUE(s.DeviceName.empty());
  EXPECT_TRUE(s.RemoteStatus.empty());
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("token")).empty());
  EXPECT_EQ(dir_.ReadFile("device.json"), before);
  EXPECT_EQ(Parsed(Json(s)).Find("daemon_pid")->as_double(), ::getpid());
}

// Saved tokens go only to the checked origin that the session belongs to.
TEST_F(StatusTest, TokensNeverGoToAnotherGateway) {
  FakeGateway other;
  ASSERT_TRUE(other.ok()) << other.error();
  RegisterDevice(gw_);
  RegisterDevice(other);
  struct Case {
    std::string name;
    std::string url;
    std::string saved_origin;
  };
  const Case cases[] = {
      {"another origin given", other.origin(), gw_.origin()},
      {"no saved origin", other.origin(), ""},
      {"saved origin fails the check", "", other.origin() + "/path"},
      {"given origin fails the check", other.origin() + "/path", other.origin() + "/path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SavePairing(c.saved_origin, "A1", "R1");
    const size_t mark = other.Mark();
    const StatusSnapshot s = InspectStatus(c.url, ConfigPath(), opts_);
    EXPECT_TRUE(s.Paired);
    EXPECT_TRUE(s.DeviceName.empty());
    // The probe only, without a token (under the refused path, an unknown endpoint).
    ASSERT_TRUE(other.WaitFor(FakeGateway::EventIs("response"), 5s, mark).has_value());
    const auto requests = other.Find(FakeGateway::EventIs("request"), mark);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(FakeGateway::Str(requests[0], "path").ends_with("/api/mcp-info"));
    EXPECT_TRUE(requests[0].Find("bearer")->is_null());
  }
  EXPECT_TRUE(gw_.Find(FakeGateway::EventIs("request")).empty());
}

TEST_F(StatusTest, GatewayErrorsBecomeFields) {
  gw_.Command(R"({"cmd":"queue","endpoint":"mcp-info","status":503,"delay_ms":30})");
  gw_.Command(R"({"cmd":"config","date_format":"text","date_text":"yesterday"})");
  RegisterDevice(gw_);
  SavePairing(gw_.origin(), "A1", "R1");
  StatusSnapshot s = InspectStatus("", ConfigPath(), opts_);
  EXPECT_FALSE(s.ServerReachable);
  EXPECT_EQ(s.ServerError, "HTTP 503 from /api/mcp-info");
  EXPECT_GE(s.ServerRTTMS, 30);
  EXPECT_EQ(s.ClockSkewMS, 0);
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("device-info")).empty());

  // A given URL wins over the saved origin, even one the check refuses.
  s = InspectStatus("  http://127.0.0.1:1/x// ", ConfigPath(), opts_);
  EXPECT_EQ(s.ServerOrigin, "http://127.0.0.1:1/x");
  EXPECT_FALSE(s.ServerReachable);
  EXPECT_FALSE(s.ServerError.empty());
  EXPECT_EQ(s.ServerRTTMS, 0);
}

TEST_F(StatusTest, BrokenLocalFilesLeaveFieldsUnset) {
  dir_.WriteFile("device.json", "{broken");
  StatusSnapshot s = InspectStatus(gw_.origin(), ConfigPath(), opts_);
  EXPECT_FALSE(s.Paired);

  SavePairing(gw_.origin(), "A1", "R1");
  dir_.WriteFile(std::string("identity.") + kDevice + ".json", "{broken");
  s = InspectStatus(gw_.origin(), ConfigPath(), opts_);
  EXPECT_TRUE(s.Paired);
  EXPECT_TRUE(s.Ed25519Fingerprint.empty());

  // A session without a device id is no pairing.
  dir_.WriteFile("device.json", R"({"deviceId":"","session":{"access_token":"A1"}})");
  EXPECT_FALSE(InspectStatus(gw_.origin(), ConfigPath(), opts_).Paired);
}

// A clock that moves only when a wait sleeps, without sleeping: a lock
// wait passes at once. The rest of the world is the real one.
class SleepsMoveTheClock final : public testutil::RealWorldEnv {
 public:
  base::Clock::time_point Now() const override { return env::Default().Now() + skipped_.load(); }
  bool Sleep(const base::Context& ctx, base::Clock::duration d) const override {
    skipped_ = skipped_.load() + d;
    return !ctx.Done();
  }

 private:
  mutable std::atomic<base::Clock::duration> skipped_{base::Clock::duration::zero()};
};

// Tokens the gateway rotated that cannot be saved (device.json's lock is
// held past the wait) are told: the saved session may be lost, and doctor
// counts that as a failure.
TEST_F(StatusTest, RotatedTokensThatCannotBeSavedAreTold) {
  SleepsMoveTheClock env;
  opts_.env = &env;
  RegisterDevice(gw_);
  gw_.Command(R"({"cmd":"config","rotate_refresh":true})");
  gw_.Command(R"({"cmd":"tokens","reject_access":["A1"]})");
  SavePairing(gw_.origin(), "A1", "R1");
  const std::string before = dir_.ReadFile("device.json");
  auto held = device::AcquireFileLock(ConfigPath(), 1s);
  ASSERT_TRUE(held.ok()) << held.error().text();

  const StatusSnapshot s = InspectStatus("", ConfigPath(), opts_);
  EXPECT_EQ(s.SessionError,
            device::SessionMayBeLostText(
                ConfigPath(), base::Error::New("timed out waiting for cross-process lock " + ConfigPath() + ".lock")));
  EXPECT_EQ(s.DeviceName, "build-box");  // looked up with the new token all the same
  EXPECT_EQ(dir_.ReadFile("device.json"), before);
  EXPECT_EQ(FakeGateway::Str(Parsed(Json(s)), "session_error"), s.SessionError);
}

TEST(ShortFingerprintTest, HashesTheTrimmedKeyText) {
  EXPECT_EQ(shortFingerprint("abc"), "SHA256:ba78:16bf:8f01:cfea");
  EXPECT_EQ(shortFingerprint(" abc\n"), "SHA256:ba78:16bf:8f01:cfea");
  EXPECT_EQ(shortFingerprint("  "), "");
}

TEST(TerminalSafeTest, GatewayTextLosesItsControlCharacters) {
  StatusSnapshot s;
  s.DeviceName = "box\x1b]0;owned\x07";
  s.RemoteStatus = "online\r\x1b[2J";
  s.ServerError =
      "bad\x9b"
      "31m";
  const StatusSnapshot safe = TerminalSafe(s);
  for (const std::string* f : {&safe.DeviceName, &safe.RemoteStatus, &safe.ServerError}) {
    EXPECT_EQ(f->find_first_of("\x1b\x07\r\x9b"), std::string::npos) << *f;
  }
  EXPECT_EQ(safe.DeviceName, "box\\x1b]0;owned\\x07");
}

}  // namespace
}  // namespace kelvor::remoteagent::ops
