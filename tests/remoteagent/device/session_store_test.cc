/*
 * Tests SessionStore, which keeps a device id, its server origin and, when session persistence is
 * on, its tokens in one JSON file guarded by a lock file beside it, and findDeviceWithRetry, which
 * decides at start-up whether a restored device is still known to the gateway. Each store
 * remembers the file bytes it last read or wrote, and a save compares the file on disk with them:
 * a file deleted or changed since then is left alone and the store reports LoggedOutLocally.
 * SessionStoreTest builds every store over a fresh temporary directory, a fake clock running 50
 * times fast, a current-tokens callback and an error list filled by asynchronous saves.
 * SavedDeviceTest adds the shared fake gateway with "dev-old" registered, its session saved on
 * disk, and a device lookup against the gateway's device-info endpoint.
 */
#include "remoteagent/device/session_store.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env/fake_env.h"
#include "http/escape.h"
#include "remoteagent/device/gateway_request.h"
#include "remoteagent/device/lockfile.h"
#include "remoteagent/ops/pairing.h"
#include "testutil/dead_process.h"
#include "testutil/fake_gateway.h"
#include "testutil/temp_dir.h"

namespace kelvor::remoteagent::device {
namespace {

using namespace std::chrono_literals;
using testutil::FakeGateway;
using testutil::TempDir;

// The origin every store expects unless a test passes another; its exact letter case matters, as
// the case-differs test below shows.
constexpr char kOrigin[] = "https://gw.example.test";

// Builds the exact bytes a save is expected to write, so tests compare whole files byte for byte
// rather than parsed fields.
std::string SessionText(const std::string& device_id, const std::string& origin, const SavedTokens& tokens) {
  return EncodePersistedConfig(PersistedConfig{device_id, AuthContext{origin}, tokens});
}

class SessionStoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Sub("dev/device.json"); }

  // Each call makes a new store on the same path, so a second store in one test reads what the
  // first one wrote.
  std::unique_ptr<SessionStore> Store(const std::string& origin = kOrigin, bool persist = true) {
    SessionStoreOptions o;
    o.config_path = Path();
    o.server_origin = origin;
    o.persist_session = persist;
    // Reads current_ at call time, so a test that changes current_ later changes what a save
    // without tokens writes.
    o.current_tokens = [this] { return current_; };
    o.out = &out_;
    o.env = &env_;
    // Asynchronous saves report on another thread, hence the mutex; synchronous failures are
    // returned instead and do not reach this list.
    o.on_save_error = [this](const base::Error& err) {
      std::lock_guard<std::mutex> lock(errors_mu_);
      errors_.push_back(err.text());
    };
    return std::make_unique<SessionStore>(o);
  }

  std::string Disk() const { return TempDir::ReadAll(Path()); }
  bool OnDisk() const { return std::filesystem::exists(Path()); }

  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(errors_mu_);
    return errors_;
  }

  TempDir dir_;
  std::ostringstream out_;
  SavedTokens current_{"at-current", "rt-current", "cur@example.test"};
  // The lock waits pass 50 times faster than real time.
  env::FakeEnv env_{env::FakeEnv::Options{.speed = 50}};
  std::mutex errors_mu_;
  std::vector<std::string> errors_;  // told by asynchronous saves
};

TEST_F(SessionStoreTest, ASavedSessionIsRestoredByTheNextStore) {
  auto first = Store();
  // With no file yet, loading yields nothing and must not fail.
  EXPECT_FALSE(first->loadPersistedConfig().has_value());  // no file yet
  first->SetDeviceID("dev-1");
  EXPECT_TRUE(first->savePersistedConfigSync(SavedTokens{"at-1", "rt-1", "me@example.test"}).ok());
  ASSERT_TRUE(OnDisk());
  // The file is expected to be private to the user (0600) and the directory made for it 0700.
  EXPECT_EQ(TempDir::PermissionBits(Path()), 0600u);
  EXPECT_EQ(TempDir::PermissionBits(dir_.Sub("dev")), 0700u);
  EXPECT_EQ(Disk(), SessionText("dev-1", kOrigin, {"at-1", "rt-1", "me@example.test"}));
  // The lock file taken for the save is expected to be gone once the save returns.
  EXPECT_FALSE(dir_.Exists("dev/device.json.lock"));

  auto second = Store();
  auto tokens = second->loadPersistedConfig();
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(*tokens, (SavedTokens{"at-1", "rt-1", "me@example.test"}));
  EXPECT_EQ(second->DeviceID(), "dev-1");
  // Restoring a matching session prints nothing; only a session for another origin prints
  // kOtherOriginSessionLine.
  EXPECT_EQ(out_.str(), "");

  // Without tokens the channel's current session is saved.
  EXPECT_TRUE(second->savePersistedConfigSync(std::nullopt).ok());
  EXPECT_EQ(Disk(), SessionText("dev-1", kOrigin, current_));
}

// Pairing again under a new id: once the new session is saved the private
// keys of the earlier id go; those of the new id, and of another session
// file beside it, stay.
TEST_F(SessionStoreTest, ASavedSessionRemovesTheKeysOfEarlierPairings) {
  // The earlier id holds a ':', and its identity file is named with that character escaped as %3A;
  // the test expects exactly this escaped name to be removed.
  dir_.Write("dev/device.json", SessionText("dev:old", kOrigin, {"at-0", "rt-0", ""}));
  dir_.Write("dev/identity.dev%3Aold.json", "{}");
  dir_.Write("dev/identity.dev-new.json", "{}");
  // Another session file in the same directory names dev-other, so its identity file must survive
  // the cleanup.
  dir_.Write("dev/other.json", R"({"deviceId": "dev-other"})");
  dir_.Write("dev/identity.dev-other.json", "{}");
  auto store = Store();
  ASSERT_TRUE(store->loadPersistedConfig().has_value());
  store->SetDeviceID("dev-new");
  // A save that is skipped removes nothing.
  EXPECT_TRUE(store->savePersistedConfigSync(SavedTokens{"at-1", "", ""}).ok());
  EXPECT_TRUE(dir_.Exists("dev/identity.dev%3Aold.json"));

  EXPECT_TRUE(store->savePersistedConfigSync(SavedTokens{"at-1", "rt-1", ""}).ok());
  EXPECT_EQ(Disk(), SessionText("dev-new", kOrigin, {"at-1", "rt-1", ""}));
  EXPECT_FALSE(dir_.Exists("dev/identity.dev%3Aold.json"));
  EXPECT_TRUE(dir_.Exists("dev/identity.dev-new.json"));
  EXPECT_TRUE(dir_.Exists("dev/identity.dev-other.json"));
}

// Every case must restore nothing and leave the device id empty; only the first three cases also
// print the other-origin line.
TEST_F(SessionStoreTest, ASessionThatIsNotUsableIsNotRestored) {
  struct Case {
    std::string name, text;
    bool persist;
    std::string printed;
  };
  // Printed once, with a newline, when the file holds a session for another origin or lacks an
  // authContext.
  const std::string line = std::string(kOtherOriginSessionLine) + "\n";
  const std::vector<Case> cases = {
      {"another origin", SessionText("dev-1", "https://other.example", {"a", "r", ""}), true, line},
      {"origin differs in case", SessionText("dev-1", "https://GW.example.test", {"a", "r", ""}), true, line},
      {"no authContext", R"({"deviceId":"dev-1","session":{"access_token":"a","refresh_token":"r"}})", true, line},
      {"empty device id", SessionText("", kOrigin, {"a", "r", ""}), true, ""},
      {"no session", R"({"deviceId":"dev-1","authContext":{"serverOrigin":"https://gw.example.test"}})", true, ""},
      {"not JSON", "{not json", true, ""},
      {"wrong type", R"({"deviceId":7})", true, ""},
      {"session persistence off", SessionText("dev-1", kOrigin, {"a", "r", ""}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Output is reset per case so each expectation sees only what that case printed.
    out_.str("");
    dir_.Write("dev/device.json", c.text);
    auto store = Store(kOrigin, c.persist);
    EXPECT_FALSE(store->loadPersistedConfig().has_value());
    EXPECT_EQ(store->DeviceID(), "");
    EXPECT_EQ(out_.str(), c.printed);
    // What was read is what the next save compares with: unchanged, it is
    // replaced by the new session.
    store->SetDeviceID("dev-new");
    EXPECT_TRUE(store->savePersistedConfigSync(SavedTokens{"a2", "r2", ""}).ok());
    // The file was unchanged since it was read, so the save replaces it and the store is not
    // logged out.
    EXPECT_FALSE(store->LoggedOutLocally());
    // With persistence off, the saved config carries no session at all, only the device and its
    // origin.
    const std::string want =
        c.persist ? SessionText("dev-new", kOrigin, {"a2", "r2", ""})
                  : EncodePersistedConfig(PersistedConfig{"dev-new", AuthContext{kOrigin}, std::nullopt});
    EXPECT_EQ(Disk(), want);
  }
}

TEST_F(SessionStoreTest, WhatIsSavedDependsOnSessionPersistence) {
  // A session that cannot be refreshed is not written.
  auto store = Store();
  store->SetDeviceID("dev-1");
  EXPECT_TRUE(store->savePersistedConfigSync(SavedTokens{"at", "", "e@example.test"}).ok());
  EXPECT_FALSE(OnDisk());
  // Emptying the refresh token makes the channel's current session unrefreshable too, so the
  // nullopt save below also writes nothing.
  current_.refresh_token = "";
  EXPECT_TRUE(store->savePersistedConfigSync(std::nullopt).ok());
  EXPECT_FALSE(OnDisk());

  // Without persistence only the device and its origin are written.
  auto plain = Store(kOrigin, /*persist=*/false);
  plain->SetDeviceID("dev-2");
  EXPECT_TRUE(plain->savePersistedConfigSync(SavedTokens{"at", "", ""}).ok());
  // The expected text pins the encoding: two-space indentation and no trailing newline.
  EXPECT_EQ(Disk(), "{\n  \"deviceId\": \"dev-2\",\n  \"authContext\": {\n    \"serverOrigin\": \"" +
                        std::string(kOrigin) + "\"\n  }\n}");
}

TEST_F(SessionStoreTest, AFileRemovedOrChangedElsewhereIsNeverWrittenAgain) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
  };
  // Three ways the file can diverge from what this store wrote; even one added newline counts, so
  // the comparison is on exact bytes, not parsed content.
  const std::vector<Case> cases = {
      {"deleted", [](const std::string& p) { std::filesystem::remove(p); }},
      {"whitespace added", [](const std::string& p) { std::ofstream(p, std::ios::app) << "\n"; }},
      {"rewritten by another process",
       [](const std::string& p) {
         std::ofstream(p, std::ios::trunc) << SessionText("dev-1", kOrigin, {"at-rotated", "rt-1", ""});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("dev/device.json", SessionText("dev-1", kOrigin, {"at-1", "rt-1", ""}));
    auto store = Store();
    ASSERT_TRUE(store->loadPersistedConfig().has_value());
    EXPECT_TRUE(store->savePersistedConfigSync(SavedTokens{"at-2", "rt-2", ""}).ok());  // unchanged: written
    EXPECT_EQ(Disk(), SessionText("dev-1", kOrigin, {"at-2", "rt-2", ""}));
    c.change(Path());
    // Records the changed state once so both rounds below can be checked against it.
    const bool existed = OnDisk();
    const std::string changed = existed ? Disk() : "";
    // Two rounds of both a synchronous and an asynchronous save: each synchronous one still
    // reports ok although it writes nothing.
    for (const char* at : {"at-3", "at-4"}) {
      EXPECT_TRUE(store->savePersistedConfigSync(SavedTokens{at, "rt-3", ""}).ok());
      store->savePersistedConfigAsync(SavedTokens{at, "rt-3", ""});
      store->WaitForPendingSaves();
    }
    EXPECT_TRUE(store->LoggedOutLocally());
    // The file must stay exactly as the other party left it, or stay absent if it was deleted.
    EXPECT_EQ(OnDisk(), existed);
    if (existed) {
      EXPECT_EQ(Disk(), changed);
    }
  }
}

TEST_F(SessionStoreTest, AsynchronousSavesAreSerialisedAndAwaited) {
  auto store = Store();
  store->SetDeviceID("dev-1");
  // Sixteen saves are queued without waiting; they must not corrupt the file or leave temporary
  // files behind.
  for (int i = 0; i < 16; ++i) {
    store->savePersistedConfigAsync(SavedTokens{"at-" + std::to_string(i), "rt", ""});
  }
  store->WaitForPendingSaves();
  EXPECT_FALSE(store->LoggedOutLocally());
  auto restored = Store()->loadPersistedConfig();
  ASSERT_TRUE(restored.has_value());
  // Only the token prefix is checked: the test does not pin which of the sixteen tokens ends up on
  // disk.
  EXPECT_EQ(restored->access_token.rfind("at-", 0), 0u);
  // After all saves have finished, the directory should hold only the session file, with no
  // temporary or lock files.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Sub("dev"))) {
    EXPECT_EQ(entry.path().filename(), "device.json") << "left behind: " << entry.path();
  }
  // A save pending when the store goes away still ends first.
  store->savePersistedConfigAsync(SavedTokens{"at-last", "rt", ""});
  // Destroying the store must wait for the queued save, so the file read next already holds
  // "at-last".
  store.reset();
  EXPECT_EQ(Disk(), SessionText("dev-1", kOrigin, {"at-last", "rt", ""}));
}

TEST_F(SessionStoreTest, ASaveWaitsForALockHeldElsewhere) {
  dir_.Write("dev/device.json", SessionText("dev-1", kOrigin, {"at-1", "rt-1", ""}));
  auto store = Store();
  ASSERT_TRUE(store->loadPersistedConfig().has_value());
  // Takes the same lock the store uses, whose file is the session path plus ".lock", waiting at
  // most one second for it.
  auto held = AcquireFileLock(Path(), 1s);
  ASSERT_TRUE(held.ok()) << held.error().text();
  // A live lock makes the save wait (up to 10 s); released meanwhile, the
  // save goes through.
  std::thread releaser([&] {
    // Real time, far inside the store's lock wait, so the save blocks and then succeeds once the
    // lock is released.
    std::this_thread::sleep_for(100ms);
    (void)held->Release();
  });
  EXPECT_TRUE(store->savePersistedConfigSync(SavedTokens{"at-2", "rt-2", ""}).ok());
  releaser.join();
  EXPECT_EQ(Disk(), SessionText("dev-1", kOrigin, {"at-2", "rt-2", ""}));
}

// A save that cannot take the lock or cannot write fails with the reason;
// an asynchronous one tells it. A lock whose holder is gone costs nothing.
TEST_F(SessionStoreTest, ASaveThatCannotTakeTheLockOrWriteFailsWithTheReason) {
  auto store = Store();
  store->SetDeviceID("dev-1");
  // Every save error starts with this prefix; clearing uses its own "remove saved session" prefix.
  const std::string context = "save session to " + Path() + ": ";
  {
    // A zero wait takes the free lock at once or fails.
    auto held = AcquireFileLock(Path(), 0ms);
    ASSERT_TRUE(held.ok()) << held.error().text();
    const std::string want = context + "timed out waiting for cross-process lock " + Path() + ".lock";
    EXPECT_EQ(store->savePersistedConfigSync(SavedTokens{"at-1", "rt-1", ""}).text(), want);
    store->savePersistedConfigAsync(SavedTokens{"at-2", "rt-2", ""});
    store->WaitForPendingSaves();
    // The asynchronous save fails with the same text and reports it once through on_save_error;
    // the earlier synchronous failure adds nothing to this list.
    EXPECT_EQ(Errors(), std::vector<std::string>{want});
    EXPECT_EQ(store->clearPersistedConfig().text(),
              "remove saved session " + Path() + ": timed out waiting for cross-process lock " + Path() + ".lock");
  }
  // Neither failed save nor the failed clear may have written a file while the lock was held.
  EXPECT_FALSE(OnDisk());

  // A lock left by a holder that was killed is broken at once: the save
  // takes less than the lock's wait, measured in real time here.
  env::FakeEnv real_time(env::FakeEnv::Options{.speed = 1});
  SessionStoreOptions timed;
  timed.config_path = Path();
  timed.server_origin = kOrigin;
  timed.env = &real_time;
  SessionStore after_kill(timed);
  after_kill.SetDeviceID("dev-1");
  // A lock file naming a process that no longer exists, with a creation time of zero.
  dir_.Write("dev/device.json.lock", "{\"pid\":" + std::to_string(testutil::DeadPID()) + ",\"created_at\":0}");
  const auto start = real_time.Now();
  EXPECT_TRUE(after_kill.savePersistedConfigSync(SavedTokens{"at-3", "rt-3", ""}).ok());
  // Breaking the stale lock must take less than the full lock wait.
  EXPECT_LT(real_time.Now() - start, kSessionLockWait);
  EXPECT_EQ(Disk(), SessionText("dev-1", kOrigin, {"at-3", "rt-3", ""}));

  // A write that fails: the target is a directory that cannot be replaced.
  dir_.MakeDir("dev/blocked.json/inner");
  SessionStoreOptions o;
  o.config_path = dir_.Sub("dev/blocked.json");
  o.server_origin = kOrigin;
  o.env = &env_;
  SessionStore blocked(o);
  blocked.SetDeviceID("dev-2");
  const base::Error err = blocked.savePersistedConfigSync(SavedTokens{"at", "rt", ""});
  // Only the prefix is pinned; the rest of the message is not checked.
  EXPECT_EQ(err.text().rfind("save session to " + o.config_path + ": ", 0), 0u) << err.text();
}

// ---------------------------------------------------------------- the saved device at start-up

class SavedDeviceTest : public SessionStoreTest {
 protected:
  // The gateway is shared across tests, so SetUp registers dev-old each time and keeps the saved
  // bytes in saved_ to prove later that the file was left untouched.
  void SetUp() override {
    ASSERT_TRUE(gw_.ok()) << gw_.error();
    gw_.Command(R"({"cmd":"register_device","device_id":"dev-old"})");
    dir_.Write("dev/device.json", SessionText("dev-old", gw_.origin(), {"at-old", "rt-old", ""}));
    saved_ = Disk();
  }

  // The channel's FindDevice, reduced to what the start-up needs.
  DeviceLookup Lookup(std::atomic<bool>* lost = nullptr) {
    // 404 becomes an empty optional, meaning the device is unknown; any other status but 200
    // becomes an error naming it, which the retry test matches.
    DeviceLookup l;
    l.find_device = [this](const base::Context& ctx,
                           const std::string& id) -> base::Result<std::optional<protocol::DeviceInfo>> {
      GatewayRequest req;
      req.url = gw_.origin() + "/device/info/" + http::PathEscape(id);
      req.bearer = "at-old";
      auto resp = SendGatewayRequest(env::Default(), ctx, client_, req);
      if (!resp.ok()) return resp.error();
      if (resp->status == 404) return std::optional<protocol::DeviceInfo>();
      if (resp->status != 200) return base::Error::New("lookup device HTTP " + std::to_string(resp->status));
      auto info = DecodeGatewayBody<protocol::DeviceInfo>(*resp);
      if (!info.ok()) return info.error();
      return std::optional<protocol::DeviceInfo>(*info);
    };
    // Without a flag the session is never reported lost.
    l.session_lost = [lost] { return lost != nullptr && lost->load(); };
    return l;
  }

  // Runs the pairing flow against the gateway with a clock 200 times fast; the prompt text is
  // collected and not checked.
  base::Result<protocol::DeviceTokenResponse> Pair() {
    std::ostringstream prompt;
    // The gateway's second in 5 ms.
    env::FakeEnv fast(env::FakeEnv::Options{.speed = 200});
    ops::Authenticator auth(gw_.origin(), ops::NewPairingHTTPClient(nullptr, true, fast), false, nullptr, &prompt,
                            &fast);
    return auth.Authenticate(base::Context::Background(), "");
  }

  FakeGateway& gw_ = FakeGateway::Shared();
  http::HTTPClient client_ = http::NewNoRedirectHTTPClientWithOptions(10s, nullptr, true);
  std::string saved_;
};

TEST_F(SavedDeviceTest, AKnownDeviceKeepsItsSession) {
  auto store = Store(gw_.origin());
  ASSERT_TRUE(store->loadPersistedConfig().has_value());
  // Uses the default retry delay and clock; a known device needs just one lookup.
  const SavedDeviceCheck check = findDeviceWithRetry(base::Context::Background(), store->DeviceID(), Lookup());
  EXPECT_EQ(check.state, SavedDeviceState::kKnown);
  ASSERT_TRUE(check.device.has_value());
  EXPECT_EQ(check.device->ID, "dev-old");
}

TEST_F(SavedDeviceTest, ADeviceTheGatewayNoLongerKnowsIsDeleted) {
  gw_.Command(R"({"cmd":"remove_device","device_id":"dev-old"})");
  auto store = Store(gw_.origin());
  ASSERT_TRUE(store->loadPersistedConfig().has_value());
  // Only requests after this mark are counted, since the shared gateway keeps events from earlier
  // tests.
  const size_t mark = gw_.Mark();
  const SavedDeviceCheck check = findDeviceWithRetry(base::Context::Background(), store->DeviceID(), Lookup());
  EXPECT_EQ(check.state, SavedDeviceState::kGone);
  EXPECT_TRUE(check.err.ok());
  gw_.Command(R"({"cmd":"sleep","ms":0})");  // every event written so far has arrived
  // A 404 decides at once: exactly one lookup, no retries.
  EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("device-info"), mark).size(), 1u);
  // Clearing an unchanged file deletes it and forgets the device id in memory.
  EXPECT_TRUE(store->clearPersistedConfig().ok());
  EXPECT_FALSE(OnDisk());
  EXPECT_EQ(store->DeviceID(), "");

  // The new pairing is saved without comparison with the deleted file.
  auto paired = Pair();
  ASSERT_TRUE(paired.ok()) << paired.error().text();
  store->SetDeviceID(paired->DeviceID);
  EXPECT_TRUE(
      store->savePersistedConfigSync(SavedTokens{paired->AccessToken, paired->RefreshToken, paired->UserEmail}).ok());
  EXPECT_EQ(Disk(), SessionText(paired->DeviceID, gw_.origin(),
                                {paired->AccessToken, paired->RefreshToken, paired->UserEmail}));
}

TEST_F(SavedDeviceTest, ThreeFailedLookupsKeepDeviceJsonUntilANewPairingReplacesIt) {
  // The next three device-info lookups answer 500, one for each try.
  gw_.Command(R"({"cmd":"queue","endpoint":"device-info","status":500,"body":{"error":"down"},"times":3})");
  auto store = Store(gw_.origin());
  ASSERT_TRUE(store->loadPersistedConfig().has_value());
  const size_t mark = gw_.Mark();
  env::FakeEnv env(env::FakeEnv::Options{.speed = 50});
  const auto start = env.Now();
  const SavedDeviceCheck check =
      findDeviceWithRetry(base::Context::Background(), store->DeviceID(), Lookup(), 200ms, env);
  EXPECT_GE(env.Now() - start, 1200ms);  // 200 + 400 + 600 ms between and after tries
  EXPECT_EQ(check.state, SavedDeviceState::kUnconfirmed);
  EXPECT_EQ(check.err.text(), "lookup device HTTP 500");
  EXPECT_EQ(gw_.WaitForCount(FakeGateway::RequestTo("device-info"), 3, 5s, mark).size(), 3u);
  // Forgetting an unconfirmed device clears the id in memory but keeps device.json on disk.
  store->ForgetUnconfirmedDevice();
  EXPECT_EQ(store->DeviceID(), "");
  EXPECT_EQ(Disk(), saved_);

  // A pairing that fails loses nothing.
  gw_.Command(R"({"cmd":"pairing","polls":["deny"]})");
  // A denied pairing must leave the saved file as it was.
  ASSERT_FALSE(Pair().ok());
  EXPECT_EQ(Disk(), saved_);

  // One that succeeds replaces the old session with its own.
  gw_.Command(R"({"cmd":"pairing","polls":["approve"]})");
  auto paired = Pair();
  ASSERT_TRUE(paired.ok()) << paired.error().text();
  // A new id is needed to show that the old session is replaced rather than refreshed.
  ASSERT_NE(paired->DeviceID, "dev-old");
  store->SetDeviceID(paired->DeviceID);
  EXPECT_TRUE(
      store->savePersistedConfigSync(SavedTokens{paired->AccessToken, paired->RefreshToken, paired->UserEmail}).ok());
  EXPECT_FALSE(store->LoggedOutLocally());
  // A new store restores the new pairing, proving the save replaced the old session.
  auto restored = Store(gw_.origin());
  auto tokens = restored->loadPersistedConfig();
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(restored->DeviceID(), paired->DeviceID);
  EXPECT_EQ(tokens->access_token, paired->AccessToken);
}

TEST_F(SavedDeviceTest, ALostSessionDecidesAtOnceAndIsDeleted) {
  // Three 401 answers are queued, but because the session is reported lost only the first is used.
  gw_.Command(R"({"cmd":"queue","endpoint":"device-info","status":401,"body":{"error":"unauthorized"},"times":3})");
  std::atomic<bool> lost{true};
  auto store = Store(gw_.origin());
  ASSERT_TRUE(store->loadPersistedConfig().has_value());
  const size_t mark = gw_.Mark();
  const SavedDeviceCheck check = findDeviceWithRetry(base::Context::Background(), store->DeviceID(), Lookup(&lost));
  EXPECT_EQ(check.state, SavedDeviceState::kGone);
  // The device is treated as gone, yet the error from the failed lookup is still returned.
  EXPECT_FALSE(check.err.ok());
  gw_.Command(R"({"cmd":"sleep","ms":0})");  // every event written so far has arrived
  EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("device-info"), mark).size(), 1u);
}

TEST_F(SavedDeviceTest, AGatewayThatDoesNotAnswerLeavesTheDeviceUnconfirmed) {
  // Every device-info request is dropped, so each try ends in an error until the retries run out.
  gw_.Command(R"({"cmd":"queue","endpoint":"device-info","drop":true,"times":-1})");
  auto store = Store(gw_.origin());
  ASSERT_TRUE(store->loadPersistedConfig().has_value());
  env::FakeEnv env(env::FakeEnv::Options{.speed = 50});
  const SavedDeviceCheck check =
      findDeviceWithRetry(base::Context::Background(), store->DeviceID(), Lookup(), 200ms, env);
  EXPECT_EQ(check.state, SavedDeviceState::kUnconfirmed);
  EXPECT_FALSE(check.err.ok());
  store->ForgetUnconfirmedDevice();
  // An unconfirmed device keeps its file untouched.
  EXPECT_EQ(Disk(), saved_);
}

TEST_F(SavedDeviceTest, ClearingLeavesASessionThatAnotherProcessWroteMeanwhile) {
  auto store = Store(gw_.origin());
  ASSERT_TRUE(store->loadPersistedConfig().has_value());
  const std::string theirs = SessionText("dev-theirs", gw_.origin(), {"at-t", "rt-t", ""});
  // Another process rewrites the file after this store read it.
  dir_.Write("dev/device.json", theirs);
  EXPECT_TRUE(store->clearPersistedConfig().ok());
  // Clearing must not delete a session it did not write, and it marks the store as logged out
  // locally.
  EXPECT_EQ(Disk(), theirs);
  EXPECT_TRUE(store->LoggedOutLocally());
  store->SetDeviceID("dev-mine");
  EXPECT_TRUE(store->savePersistedConfigSync(SavedTokens{"at-m", "rt-m", ""}).ok());
  // A later save from the logged-out store is also skipped, leaving the other process's session in
  // place.
  EXPECT_EQ(Disk(), theirs);
}

}  // namespace
}  // namespace kelvor::remoteagent::device
