#include "remoteagent/ops/offline_report.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env/fake_env.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/lockfile.h"
#include "remoteagent/device/persisted_config.h"
#include "remoteagent/device/session_file.h"
#include "testutil/fake_gateway.h"
#include "testutil/held_exchange.h"
#include "testutil/paired_device.h"
#include "testutil/temp_dir.h"

namespace kelvor::remoteagent::ops {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testutil::FakeGateway;
using testutil::TempDir;

constexpr char kDevice[] = "dev-off";

class OfflineReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.ok()) << gw_.error();
    path_ = dir_.Sub("device.json");
    testutil::WritePairedDevice(gw_, path_, kDevice, {"at-1", "rt-1", "me@example.test"});
  }

  device::PersistedConfig Saved() const { return device::DecodePersistedConfig(TempDir::ReadAll(path_)).value(); }

  // The report on a thread of its own, for a test that moves `env`'s clock
  // meanwhile; after join(), its error and the time it took on that clock,
  // read on its thread as it returns (a late wake of the test's own thread
  // counts for nothing).
  struct Running {
    std::thread thread;
    base::Error err;
    base::Clock::duration took{};
    void join() { thread.join(); }
  };
  void Start(env::Env& env, Running* run) {
    const auto start = env.Now();
    run->thread = std::thread([this, &env, run, start] {
      run->err = RunBlockingOfflineUpdate(env, gw_.origin(), kDevice, "at-1", "rt-1", path_);
      run->took = env.Now() - start;
    });
  }

  // The report's bound and waits pass twice as fast as real time: its 2.8 s
  // bound, and the half second a check allows beyond it, stay well above
  // the round trips to the gateway even when every test runs in a process
  // of its own beside others under the sanitizers.
  env::FakeEnv env_{env::FakeEnv::Options{.speed = 2}};
  FakeGateway& gw_ = FakeGateway::Shared();
  TempDir dir_;
  std::string path_;
};

TEST_F(OfflineReportTest, ReportsOfflineSignedWhenTheIdentityFileCanBeRead) {
  for (const std::string verdict : {"ok", "unsigned"}) {
    SCOPED_TRACE(verdict);
    if (verdict == "unsigned") std::filesystem::remove(device::IdentityFilePath(path_, kDevice).value());
    const size_t mark = gw_.Mark();
    base::Error err = RunBlockingOfflineUpdate(env_, gw_.origin(), kDevice, "at-1", "rt-1", path_);
    EXPECT_TRUE(err.ok()) << err.text();
    auto req = gw_.WaitFor(FakeGateway::RequestTo("device-status"), 5s, mark);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(FakeGateway::Str(*req, "verdict"), verdict);
    EXPECT_EQ(FakeGateway::Str(*req, "bearer"), "at-1");
    EXPECT_EQ(FakeGateway::Str(*req, "body"), R"({"device_id":"dev-off","status":"offline"})");
    EXPECT_TRUE(gw_.WaitFor(FakeGateway::EventIs("device_status", {{"status", "offline"}}), 5s, mark));
  }
}

TEST_F(OfflineReportTest, AGatewayThatNeverAnswersIsLeftWithinTheBound) {
  struct Case {
    std::string name;
    std::vector<std::string> queue;
  };
  const std::vector<Case> cases = {
      {"status withheld", {R"({"cmd":"queue","endpoint":"device-status","withhold":true,"times":-1})"}},
      {"token withheld after a 401",
       {R"({"cmd":"queue","endpoint":"device-status","status":401,"body":{"error":"unauthorized"}})",
        R"({"cmd":"queue","endpoint":"token","withhold":true,"times":-1})"}},
      {"second post withheld after a refresh",
       {R"({"cmd":"queue","endpoint":"device-status","answers":[{"status":401},{"withhold":true}]})"}},
  };
  // Each case waits out the whole bound. It starts at twice real time, so
  // that the round trips before the withheld one have 1.4 s; once the
  // gateway holds its answer, the bound skips ahead to 20 ms before its
  // end, and the end and the 1 s allowed beyond it pass at twice real time
  // (500 ms), room for the request cut short to end on a loaded machine.
  env::FakeEnv fast{env::FakeEnv::Options{.speed = 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw_.Command(R"({"cmd":"clear_queue"})");
    for (const std::string& q : c.queue) gw_.Command(q);
    fast.SetSpeed(2);
    const size_t mark = gw_.Mark();
    const auto start = fast.Now();
    Running report;
    Start(fast, &report);
    EXPECT_TRUE(gw_.WaitFor(
        [](const Value& ev) {
          const Value* withheld = ev.Find("withheld");
          return FakeGateway::Str(ev, "event") == "response" && withheld != nullptr && withheld->as_bool();
        },
        5s, mark));
    fast.SkipAhead(start + kOfflineReportBound - 20ms - fast.Now(), 1000, 2);
    report.join();
    EXPECT_FALSE(report.err.ok());
    EXPECT_LT(report.took, kOfflineReportBound + 1s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(report.took).count();
  }
}

TEST_F(OfflineReportTest, A401RefreshesOnceSavesTheRotatedTokenAndPostsAgain) {
  gw_.Command(R"({"cmd":"config","rotate_refresh":true})");
  gw_.Command(R"({"cmd":"tokens","reject_access":["at-1"]})");
  const size_t mark = gw_.Mark();
  base::Error err = RunBlockingOfflineUpdate(env_, gw_.origin(), kDevice, "at-1", "rt-1", path_);
  EXPECT_TRUE(err.ok()) << err.text();
  auto refreshed = gw_.WaitFor(FakeGateway::EventIs("token_refreshed", {{"old_refresh_token", "rt-1"}}), 5s, mark);
  ASSERT_TRUE(refreshed.has_value());
  const std::string access = FakeGateway::Str(*refreshed, "access_token");
  const std::string refresh = FakeGateway::Str(*refreshed, "refresh_token");
  auto token_req = gw_.WaitFor(FakeGateway::RequestTo("token"), 5s, mark);
  ASSERT_TRUE(token_req.has_value());
  EXPECT_EQ(FakeGateway::Str(*token_req, "body"), R"({"grant_type":"refresh_token","refresh_token":"rt-1"})");
  EXPECT_EQ(FakeGateway::Str(*token_req, "verdict"), "unsigned");
  const Value* bearer = token_req->Find("bearer");
  EXPECT_TRUE(bearer != nullptr && bearer->is_null());
  auto posts = gw_.WaitForCount(FakeGateway::RequestTo("device-status"), 2, 5s, mark);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(FakeGateway::Str(posts[1], "bearer"), access);
  EXPECT_EQ(FakeGateway::Str(posts[1], "verdict"), "ok");

  const device::PersistedConfig saved = Saved();
  ASSERT_TRUE(saved.session.has_value());
  EXPECT_EQ(*saved.session, (device::SavedTokens{access, refresh, "me@example.test"}));
  EXPECT_EQ(TempDir::PermissionBits(path_), 0600u);
}

TEST_F(OfflineReportTest, A401WithoutRefreshTokenFailsWithoutATokenRequest) {
  gw_.Command(R"({"cmd":"tokens","reject_access":["at-1"]})");
  const size_t mark = gw_.Mark();
  base::Error err = RunBlockingOfflineUpdate(env_, gw_.origin(), kDevice, "at-1", "", path_);
  EXPECT_EQ(err.text(), "offline update returned HTTP 401");
  gw_.Command(R"({"cmd":"state"})");
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("token"), mark).empty());

  // A refused refresh reports the first post's status too.
  gw_.Command(R"({"cmd":"tokens","reject_refresh":["rt-1"]})");
  EXPECT_EQ(RunBlockingOfflineUpdate(env_, gw_.origin(), kDevice, "at-1", "rt-1", path_).text(),
            "offline update returned HTTP 401");
  gw_.Command(R"({"cmd":"queue","endpoint":"device-status","status":503})");
  EXPECT_EQ(RunBlockingOfflineUpdate(env_, gw_.origin(), kDevice, "at-1", "rt-1", path_).text(),
            "offline update returned HTTP 503");
}

TEST_F(OfflineReportTest, TheRotatedTokenSaveWaitsNoLongerThanTheBoundAllows) {
  gw_.Command(R"({"cmd":"tokens","reject_access":["at-1"]})");
  // The post after the save is refused too: the lock wait gives up within
  // the last millisecond of the bound, and a post that reached the gateway
  // in that millisecond would succeed.
  gw_.Command(R"({"cmd":"queue","endpoint":"device-status","answers":[{"pass":true},{"status":401}]})");
  const std::string before = TempDir::ReadAll(path_);
  auto held = device::AcquireFileLock(path_, 1s);
  ASSERT_TRUE(held.ok()) << held.error().text();
  // The refresh takes 2 s on the report's clock: the Env holds it while
  // the clock skips there, then sends it, with 0.8 s of the bound left
  // that last 800 ms at real speed. Once its answer is back, the save
  // waits for the held lock: the bound skips ahead to 10 ms before its end,
  // and the end and the 0.5 s allowed beyond it pass at real speed.
  env::FakeEnv env(env::FakeEnv::Options{.speed = 1});
  testutil::HeldExchange refresh(env, "/token");
  const auto start = env.Now();
  Running report;
  Start(env, &report);
  EXPECT_TRUE(refresh.WaitAsked(10s));
  env.SkipAhead(start + 2s - env.Now(), 1000);
  refresh.Release();
  EXPECT_TRUE(refresh.WaitAnswered(10s));
  env.SkipAhead(start + kOfflineReportBound - 10ms - env.Now(), 1000, 1);
  report.join();
  EXPECT_EQ(report.err.text(), "offline update returned HTTP 401");
  // 2 s for the refresh leaves 0.8 s of the bound, not the lock's 1.5 s.
  EXPECT_LT(report.took, kOfflineReportBound + 500ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(report.took).count();
  EXPECT_EQ(TempDir::ReadAll(path_), before);
}

TEST_F(OfflineReportTest, ARotatedTokenIsSavedOnlyIntoASessionOfTheSameDeviceAndOrigin) {
  protocol::DeviceTokenResponse rotated;
  rotated.AccessToken = "at-new";
  rotated.RefreshToken = "rt-new";
  struct Case {
    std::string name, text;
    bool saved;
  };
  const std::string origin = gw_.origin();
  const std::vector<Case> cases = {
      {"same device and origin",
       device::EncodePersistedConfig({kDevice, device::AuthContext{origin}, device::SavedTokens{"a", "r", "e"}}), true},
      {"no authContext", device::EncodePersistedConfig({kDevice, std::nullopt, device::SavedTokens{"a", "r", "e"}}),
       true},
      {"empty origin",
       device::EncodePersistedConfig({kDevice, device::AuthContext{""}, device::SavedTokens{"a", "r", "e"}}), true},
      {"another device",
       device::EncodePersistedConfig({"dev-other", device::AuthContext{origin}, device::SavedTokens{"a", "r", "e"}}),
       false},
      {"another origin",
       device::EncodePersistedConfig(
           {kDevice, device::AuthContext{"https://other.example"}, device::SavedTokens{"a", "r", "e"}}),
       false},
      {"no session", device::EncodePersistedConfig({kDevice, device::AuthContext{origin}, std::nullopt}), false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("device.json", c.text);
    (void)internal::persistRotatedOfflineToken(env_, path_, origin, kDevice, rotated, 100ms);
    const std::string after = TempDir::ReadAll(path_);
    if (!c.saved) {
      EXPECT_EQ(after, c.text);
      continue;
    }
    auto config = device::DecodePersistedConfig(after);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(*config->session, (device::SavedTokens{"at-new", "rt-new", "e"}));
  }
  // No file is created, and a held lock leaves the file alone.
  std::filesystem::remove(path_);
  (void)internal::persistRotatedOfflineToken(env_, path_, origin, kDevice, rotated, 100ms);
  EXPECT_FALSE(std::filesystem::exists(path_));
  const std::string text =
      device::EncodePersistedConfig({kDevice, device::AuthContext{origin}, device::SavedTokens{"a", "r", ""}});
  dir_.Write("device.json", text);
  auto held = device::AcquireFileLock(path_, 1s);
  ASSERT_TRUE(held.ok());
  (void)internal::persistRotatedOfflineToken(env_, path_, origin, kDevice, rotated, 100ms);
  EXPECT_EQ(TempDir::ReadAll(path_), text);
}


// A token rotated during the report that cannot be saved (device.json's
// lock is held past the save's wait) is told to the caller, and the report
// itself still goes through with the new token.
TEST_F(OfflineReportTest, ARotatedTokenThatCannotBeSavedIsTold) {
  gw_.Command(R"({"cmd":"config","rotate_refresh":true})");
  gw_.Command(R"({"cmd":"tokens","reject_access":["at-1"]})");
  const std::string before = TempDir::ReadAll(path_);
  auto held = device::AcquireFileLock(path_, 1s);
  ASSERT_TRUE(held.ok()) << held.error().text();
  std::string lost;
  base::Error err = RunBlockingOfflineUpdate(env_, gw_.origin(), kDevice, "at-1", "rt-1", path_, &lost);
  EXPECT_TRUE(err.ok()) << err.text();
  const base::Error timed_out = base::Error::New("timed out waiting for cross-process lock " + path_ + ".lock");
  EXPECT_EQ(lost, device::SessionMayBeLostText(path_, timed_out));
  EXPECT_NE(lost.find("the saved session may be lost"), std::string::npos) << lost;
  EXPECT_EQ(TempDir::ReadAll(path_), before);

  // The save alone, with every kind of failure it meets.
  protocol::DeviceTokenResponse rotated;
  rotated.AccessToken = "at-new";
  EXPECT_EQ(internal::persistRotatedOfflineToken(env_, path_, gw_.origin(), kDevice, rotated, 100ms).text(),
            timed_out.text());
  ASSERT_TRUE(held->Release().ok());
  dir_.Write("device.json", "{");
  EXPECT_EQ(internal::persistRotatedOfflineToken(env_, path_, gw_.origin(), kDevice, rotated, 100ms)
                .text()
                .rfind("decode: ", 0),
            0u);
  // Another device's session is no failure: it is not ours to change.
  dir_.Write("device.json", device::EncodePersistedConfig({"dev-other", device::AuthContext{gw_.origin()},
                                                           device::SavedTokens{"a", "r", "e"}}));
  EXPECT_TRUE(internal::persistRotatedOfflineToken(env_, path_, gw_.origin(), kDevice, rotated, 100ms).ok());
}

}  // namespace
}  // namespace kelvor::remoteagent::ops
