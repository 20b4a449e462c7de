#include "remoteagent/ops/device_logout.h"

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env/fake_env.h"

#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/lockfile.h"
#include "remoteagent/device/persisted_config.h"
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

constexpr char kDevice[] = "dev-lo";
const std::string kKept = "; local credentials kept for retry";

class LogoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.ok()) << gw_.error();
    path_ = dir_.Sub("device.json");
    identity_ = testutil::WritePairedDevice(gw_, path_, kDevice, {"at-1", "rt-1", "me@example.test"}).identity_path;
    session_ = TempDir::ReadAll(path_);
    keys_ = TempDir::ReadAll(identity_);
  }

  void ExpectFilesKept() {
    EXPECT_EQ(TempDir::ReadAll(path_), session_);
    EXPECT_EQ(TempDir::ReadAll(identity_), keys_);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
  }
  // Whether a revocation was sent since `mark` (every request event is
  // written before the ack of a later command).
  bool RevokeSent(size_t mark) {
    gw_.Command(R"({"cmd":"state"})");
    return !gw_.Find(FakeGateway::RequestTo("device-revoke"), mark).empty();
  }

  // Logout's deadline and waits pass ten times faster than real time: the
  // 25 s deadline that every answer here must beat lasts 2.5 s, room also
  // on a loaded machine under the sanitizers; no test below waits it out.
  env::FakeEnv env_{env::FakeEnv::Options{.speed = 10}};
  FakeGateway& gw_ = FakeGateway::Shared();
  TempDir dir_;
  std::string path_, identity_, session_, keys_;
};

TEST_F(LogoutTest, RevokesTheDeviceSignedAndDeletesItsFiles) {
  const size_t mark = gw_.Mark();
  base::Error err = Logout("  " + gw_.origin() + "/ ", path_, env_);
  ASSERT_TRUE(err.ok()) << err.text();
  auto req = gw_.WaitFor(FakeGateway::RequestTo("device-revoke"), 5s, mark);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(FakeGateway::Str(*req, "verdict"), "ok");
  EXPECT_EQ(FakeGateway::Str(*req, "bearer"), "at-1");
  EXPECT_EQ(FakeGateway::Str(*req, "body"), R"({"device_id":"dev-lo"})");
  EXPECT_TRUE(gw_.WaitFor(FakeGateway::EventIs("device_revoked", {{"device_id", kDevice}}), 5s, mark));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(identity_));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
}

// Whatever id the gateway issued, its identity file signs the revocation,
// and a confirmed logout leaves no keys of this session or of earlier
// pairings behind (those of another session file in the directory stay).
TEST_F(LogoutTest, AnyDeviceIdIsRevokedSignedAndLeavesNoEarlierKeys) {
  for (const std::string id : {"dev:1", "user@example.com/laptop", "Dev 7"}) {
    SCOPED_TRACE(id);
    TempDir dir;
    const std::string path = dir.Sub("device.json");
    const std::string identity = testutil::WritePairedDevice(gw_, path, id, {"at-1", "rt-1", ""}).identity_path;
    ASSERT_TRUE(std::filesystem::exists(identity));
    const std::string keys = TempDir::ReadAll(identity);
    dir.Write("identity.dev-old.json", keys);
    dir.Write("work.json", R"({"deviceId": "dev-work"})");
    dir.Write("identity.dev-work.json", keys);

    const size_t mark = gw_.Mark();
    base::Error err = Logout(gw_.origin(), path, env_);
    ASSERT_TRUE(err.ok()) << err.text();
    auto req = gw_.WaitFor(FakeGateway::RequestTo("device-revoke"), 5s, mark);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(FakeGateway::Str(*req, "verdict"), "ok");
    Value body = Value::EmptyObject();
    body.Set("device_id", id);
    EXPECT_EQ(FakeGateway::Str(*req, "body"), base::json::Encode(body));
    EXPECT_TRUE(gw_.WaitFor(FakeGateway::EventIs("device_revoked", {{"device_id", id}}), 5s, mark));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(identity));
    EXPECT_FALSE(dir.Exists("identity.dev-old.json"));
    EXPECT_TRUE(dir.Exists("identity.dev-work.json"));
  }
}

TEST_F(LogoutTest, WithoutAnIdentityFileTheRevocationIsUnsigned) {
  std::filesystem::remove(identity_);
  const size_t mark = gw_.Mark();
  base::Error err = Logout(gw_.origin(), path_, env_);
  ASSERT_TRUE(err.ok()) << err.text();
  auto req = gw_.WaitFor(FakeGateway::RequestTo("device-revoke"), 5s, mark);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(FakeGateway::Str(*req, "verdict"), "unsigned");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(LogoutTest, AnUnconfirmedRevocationKeepsTheFiles) {
  struct Case {
    std::string answer;
    std::string want;  // without the common tail
  };
  const std::string head = "backend did not confirm device revocation (HTTP ";
  const std::vector<Case> cases = {
      {R"({"status":500,"body":{"error":"down"}})", head + "500, err=<nil>)"},
      {R"({"status":200,"body":{"success":false}})", head + "200, err=<nil>)"},
      {R"({"status":200,"body":"revoked"})", head + "200, err=<nil>)"},
      {R"({"status":404,"body":{"success":true}})", head + "404, err=<nil>)"},
      {R"({"status":401,"body":{"error":"unauthorized"}})", head + "401, err=<nil>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Value cmd = base::json::Parse(c.answer).value();
    cmd.Set("cmd", "queue");
    cmd.Set("endpoint", "device-revoke");
    gw_.Command(base::json::Encode(cmd));
    gw_.Command(R"({"cmd":"queue","endpoint":"token","status":400,"body":{"error":"invalid_grant"}})");
    EXPECT_EQ(Logout(gw_.origin(), path_, env_).text(), c.want + kKept);
    gw_.Command(R"({"cmd":"clear_queue"})");
    ExpectFilesKept();
  }
  gw_.Command(R"({"cmd":"queue","endpoint":"device-revoke","drop":true})");
  const std::string text = Logout(gw_.origin(), path_, env_).text();
  EXPECT_EQ(text.rfind(head + "0, err=Post \"" + gw_.origin() + "/device/revoke\": ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(kKept)) << text;
  ExpectFilesKept();
}

TEST_F(LogoutTest, ASessionOfAnotherOriginIsRefusedBeforeAnyRequest) {
  struct Case {
    std::optional<device::AuthContext> auth;
    std::string want;
  };
  const std::vector<Case> cases = {
      {device::AuthContext{"https://other.example"},
       "saved session belongs to https://other.example, refusing to send token to " + gw_.origin()},
      {device::AuthContext{""}, "saved session belongs to , refusing to send token to " + gw_.origin()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string text = device::EncodePersistedConfig(
        device::PersistedConfig{kDevice, c.auth, device::SavedTokens{"at-1", "rt-1", ""}});
    dir_.Write("device.json", text);
    const size_t mark = gw_.Mark();
    EXPECT_EQ(Logout(gw_.origin(), path_, env_).text(), c.want);
    EXPECT_FALSE(RevokeSent(mark));
    EXPECT_EQ(TempDir::ReadAll(path_), text);
  }
  // A session without authContext is revoked at the given origin.
  dir_.Write("device.json", device::EncodePersistedConfig(device::PersistedConfig{
                                kDevice, std::nullopt, device::SavedTokens{"at-1", "rt-1", ""}}));
  EXPECT_TRUE(Logout(gw_.origin(), path_, env_).ok());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(LogoutTest, LocalProblemsAreReportedWithoutARequest) {
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"corrupt", "{\"deviceId\":", "saved device.json is corrupted; credentials were kept"},
      {"no device id",
       device::EncodePersistedConfig({"", device::AuthContext{gw_.origin()}, device::SavedTokens{"at", "rt", ""}}),
       "no usable saved session; revoke from dashboard"},
      {"no session", device::EncodePersistedConfig({kDevice, device::AuthContext{gw_.origin()}, std::nullopt}),
       "no usable saved session; revoke from dashboard"},
      {"no access token",
       device::EncodePersistedConfig({kDevice, device::AuthContext{gw_.origin()}, device::SavedTokens{"", "rt", ""}}),
       "no usable saved session; revoke from dashboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("device.json", c.text);
    const size_t mark = gw_.Mark();
    EXPECT_EQ(Logout(gw_.origin(), path_, env_).text(), c.want);
    EXPECT_FALSE(RevokeSent(mark));
    EXPECT_EQ(TempDir::ReadAll(path_), c.text);
  }
  EXPECT_EQ(Logout("http://gw.example.com", path_, env_).text(),
            "unsafe server URL \"http://gw.example.com\": HTTPS required for non-local hosts");

  // Without device.json there is nothing to revoke, and nothing is created.
  std::filesystem::remove(path_);
  const size_t mark = gw_.Mark();
  EXPECT_TRUE(Logout(gw_.origin(), path_, env_).ok());
  EXPECT_FALSE(RevokeSent(mark));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(std::filesystem::exists(identity_));
}

TEST_F(LogoutTest, AnExpiredAccessTokenIsRefreshedOnceAndWrittenBack) {
  gw_.Command(R"({"cmd":"config","rotate_refresh":true})");
  gw_.Command(R"({"cmd":"tokens","reject_access":["at-1"]})");
  // The first revocation is answered as the gateway would (401 for at-1),
  // the replay with the new token fails, so the files stay to be seen.
  gw_.Command(R"({"cmd":"queue","endpoint":"device-revoke","answers":[{"pass":true},{"status":503}]})");
  const size_t mark = gw_.Mark();
  EXPECT_EQ(Logout(gw_.origin(), path_, env_).text(),
            "backend did not confirm device revocation (HTTP 503, err=<nil>)" + kKept);
  auto refreshed = gw_.WaitFor(FakeGateway::EventIs("token_refreshed", {{"old_refresh_token", "rt-1"}}), 5s, mark);
  ASSERT_TRUE(refreshed.has_value());
  const std::string access = FakeGateway::Str(*refreshed, "access_token");
  const std::string refresh = FakeGateway::Str(*refreshed, "refresh_token");
  auto revokes = gw_.WaitForCount(FakeGateway::RequestTo("device-revoke"), 2, 5s, mark);
  ASSERT_EQ(revokes.size(), 2u);
  EXPECT_EQ(FakeGateway::Str(revokes[1], "bearer"), access);
  auto saved = device::DecodePersistedConfig(TempDir::ReadAll(path_));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved->session, (device::SavedTokens{access, refresh, "me@example.test"}));
  EXPECT_EQ(TempDir::PermissionBits(path_), 0600u);

  // The next logout uses the rotated token and completes.
  EXPECT_TRUE(Logout(gw_.origin(), path_, env_).ok());
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(identity_));
}

// A token rotated on the way that cannot be written back (device.json has
// been replaced by a directory while the refresh ran) is told with the
// refusal: the credentials kept for retry may be worth nothing.
TEST_F(LogoutTest, ARotatedTokenThatCannotBeWrittenBackIsTold) {
  gw_.Command(R"({"cmd":"config","rotate_refresh":true})");
  gw_.Command(R"({"cmd":"tokens","reject_access":["at-1"]})");
  gw_.Command(R"({"cmd":"queue","endpoint":"device-revoke","answers":[{"pass":true},{"status":503}]})");
  testutil::HeldExchange refresh(env_, "/token");
  auto logout = std::async(std::launch::async, [&] { return Logout(gw_.origin(), path_, env_); });
  ASSERT_TRUE(refresh.WaitAsked(10s));
  std::filesystem::remove(path_);
  std::filesystem::create_directories(path_ + "/in-the-way");
  refresh.Release();
  const std::string text = logout.get().text();
  const std::string refusal = "backend did not confirm device revocation (HTTP 503, err=<nil>)" + kKept + "; but ";
  EXPECT_EQ(text.rfind(refusal, 0), 0u) << text;
  const std::string told = text.substr(std::min(text.size(), refusal.size()));
  EXPECT_EQ(told.rfind("the gateway issued new tokens for this session and saving them to " + path_ + " failed (", 0),
            0u)
      << told;
  EXPECT_NE(told.find("the saved session may be lost"), std::string::npos) << told;
}

TEST_F(LogoutTest, TheNetworkWorkEndsBeforeTheLockCouldTurnStale) {
  EXPECT_LT(std::chrono::milliseconds(kLogoutNetworkDeadline), device::internal::LockTiming{}.stale_after);
  // A refresh after a 401 and both revocations share one deadline.
  gw_.Command(R"({"cmd":"queue","endpoint":"device-revoke","answers":[{"status":401},{"withhold":true}]})");
  // The refresh takes 12.5 s on logout's clock, within its client's
  // time-out: the Env holds it while the clock skips there, then sends it.
  // The withheld revocation that follows meets the deadline (at 25 s)
  // before its client's time-out, which lasts 15 s of real time: once the
  // gateway holds it, the deadline skips ahead to 50 ms before its end,
  // and the end and the 2 s allowed beyond it pass at four times real
  // time (500 ms).
  env::FakeEnv env(env::FakeEnv::Options{.speed = 1});
  testutil::HeldExchange refresh(env, "/token");
  const size_t mark = gw_.Mark();
  const auto start = env.Now();
  std::string text;
  base::Clock::duration took{};  // on logout's thread, as it returns
  std::thread logout([&] {
    text = Logout(gw_.origin(), path_, env).text();
    took = env.Now() - start;
  });
  EXPECT_TRUE(refresh.WaitAsked(10s));
  env.SkipAhead(start + 12500ms - env.Now(), 1000);
  refresh.Release();
  EXPECT_TRUE(refresh.WaitAnswered(10s));
  EXPECT_TRUE(gw_.WaitFor(
      [](const Value& ev) {
        const Value* withheld = ev.Find("withheld");
        return FakeGateway::Str(ev, "event") == "response" && FakeGateway::Str(ev, "endpoint") == "device-revoke" &&
               withheld != nullptr && withheld->as_bool();
      },
      10s, mark));
  env.SkipAhead(start + kLogoutNetworkDeadline - 50ms - env.Now(), 1000, 4);
  logout.join();
  EXPECT_LT(took, kLogoutNetworkDeadline + 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(text.rfind("backend did not confirm device revocation (HTTP 0, err=Post ", 0), 0u) << text;
  EXPECT_NE(text.find("context deadline exceeded"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
  EXPECT_TRUE(std::filesystem::exists(identity_));
}

}  // namespace
}  // namespace kelvor::remoteagent::ops
