/*
 * Tests LoadOrCreateDeviceIdentity, which keeps a device's key pair in identity.<escaped id>.json
 * beside the session file, and RemoveEarlierIdentityFiles, which deletes identity files of that
 * directory that no session file names. The loader holds a lock file named after the identity file
 * while it works, and releases it before returning. It reuses keys only when the stored origin,
 * device id and both private keys match the request; otherwise it writes new keys. A file that
 * does not parse is left as it is and reported. Device ids are escaped so the identity file stays
 * in the session's directory. Removal backs off entirely when any session file cannot be read.
 */
#include "remoteagent/device/identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/sha256.h"
#include "remoteagent/device/lockfile.h"
#include "testutil/temp_dir.h"

namespace kelvor::remoteagent::device {
namespace {

using testutil::TempDir;

constexpr std::string_view kOrigin = "https://gw.example:8443";

// Equal only when all four base64 fields match, public and private.
bool SameKeys(const protocol::DeviceKeyPair& a, const protocol::DeviceKeyPair& b) {
  return a.Ed25519PublicB64 == b.Ed25519PublicB64 && a.Ed25519PrivateB64 == b.Ed25519PrivateB64 &&
         a.X25519PublicB64 == b.X25519PublicB64 && a.X25519PrivateB64 == b.X25519PrivateB64;
}

TEST(IdentityTest, NewKeysAreWrittenPrivatelyBesideTheSessionFileAndReused) {
  TempDir tmp;
  const std::string session = tmp.Sub("conf/device.json");
  auto keys = LoadOrCreateDeviceIdentity(session, kOrigin, "dev-1");
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  // value_or("") turns a decode failure into size 0, so a non-base64 key fails these checks too.
  EXPECT_EQ(base::Base64URLDecode(keys->Ed25519PrivateB64).value_or("").size(), 64u);
  EXPECT_EQ(base::Base64URLDecode(keys->X25519PrivateB64).value_or("").size(), 32u);

  const std::string file = tmp.Sub("conf/identity.dev-1.json");
  // The key file is 0600, and the directory created for it, conf, is 0700.
  EXPECT_EQ(TempDir::PermissionBits(file), 0600u);
  EXPECT_EQ(TempDir::PermissionBits(tmp.Sub("conf")), 0700u);
  // The lock file named after the identity file is gone once the call returns.
  EXPECT_FALSE(tmp.Exists("conf/identity.dev-1.json.lock"));  // released

  const std::string text = TempDir::ReadAll(file);
  // Exact layout: two-space indent, camelCase top-level names, snake_case key names, and no
  // trailing newline.
  const std::string want =
      "{\n  \"serverOrigin\": \"https://gw.example:8443\",\n  \"deviceId\": \"dev-1\",\n"
      "  \"keys\": {\n    \"ed25519_public\": \"" +
      keys->Ed25519PublicB64 + "\",\n    \"ed25519_private\": \"" + keys->Ed25519PrivateB64 +
      "\",\n    \"x25519_public\": \"" + keys->X25519PublicB64 + "\",\n    \"x25519_private\": \"" +
      keys->X25519PrivateB64 + "\"\n  }\n}";
  EXPECT_EQ(text, want);

  auto again = LoadOrCreateDeviceIdentity(session, kOrigin, "dev-1");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(SameKeys(*keys, *again));
  // Reuse reads the file and does not write it again; the bytes stay the same.
  EXPECT_EQ(TempDir::ReadAll(file), text);
}

TEST(IdentityTest, KeysForAnotherOriginOrDeviceOrWithoutAPrivateKeyAreReplaced) {
  struct Case {
    std::string name;
    std::string origin, device;                     // what the call asks for
    std::function<void(DeviceIdentityFile&)> edit;  // what the stored file differs in
  };
  // Each case first creates keys for kOrigin and dev-1, then stores that file's content, possibly
  // edited, under the asked device's name. The call must then generate new keys and store the
  // asked origin and id.
  const std::vector<Case> cases = {
      {"other origin", "https://other.example", "dev-1", nullptr},
      {"origin with a trailing slash", std::string(kOrigin) + "/", "dev-1", nullptr},
      {"other device id", std::string(kOrigin), "dev-2", nullptr},
      {"no ed25519 private key", std::string(kOrigin), "dev-1",
       [](DeviceIdentityFile& f) { f.keys.Ed25519PrivateB64.clear(); }},
      {"no x25519 private key", std::string(kOrigin), "dev-1",
       [](DeviceIdentityFile& f) { f.keys.X25519PrivateB64.clear(); }},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string session = tmp.Sub("device.json");
    auto old = LoadOrCreateDeviceIdentity(session, kOrigin, "dev-1");
    ASSERT_TRUE(old.ok()) << old.error().text();
    // A file for another device id stored under the asked name.
    const std::string file = tmp.Sub("identity." + c.device + ".json");
    DeviceIdentityFile stored;
    ASSERT_TRUE(base::json::Decode(TempDir::ReadAll(tmp.Sub("identity.dev-1.json")), stored).ok());
    if (c.edit) c.edit(stored);
    tmp.WriteFile("identity." + c.device + ".json", base::json::Encode(stored, 2));

    auto fresh = LoadOrCreateDeviceIdentity(session, c.origin, c.device);
    ASSERT_TRUE(fresh.ok()) << c.name << ": " << fresh.error().text();
    EXPECT_NE(fresh->Ed25519PrivateB64, old->Ed25519PrivateB64) << c.name;
    EXPECT_NE(fresh->X25519PrivateB64, old->X25519PrivateB64) << c.name;
    DeviceIdentityFile now;
    ASSERT_TRUE(base::json::Decode(TempDir::ReadAll(file), now).ok()) << c.name;
    EXPECT_EQ(now.server_origin, c.origin) << c.name;
    EXPECT_EQ(now.device_id, c.device) << c.name;
    EXPECT_TRUE(SameKeys(now.keys, *fresh)) << c.name;
  }
}

TEST(IdentityTest, CorruptedFileIsLeftUntouchedWithTheCorruptionText) {
  // Malformed JSON, an empty file, an array, keys of the wrong type, and raw bytes must each be
  // reported as corruption.
  const std::vector<std::string> bad = {"{not json", "", "[1,2]", "{\"keys\": \"text\"}", std::string("\x00\x01", 2)};
  for (const std::string& text : bad) {
    TempDir tmp;
    tmp.WriteFile("identity.dev-1.json", text);
    ::chmod(tmp.Sub("identity.dev-1.json").c_str(), 0640);
    auto keys = LoadOrCreateDeviceIdentity(tmp.Sub("device.json"), kOrigin, "dev-1");
    ASSERT_FALSE(keys.ok()) << testing::PrintToString(text);
    EXPECT_EQ(keys.error().text(), "corrupted device identity key file; inspect ~/.kelvor-device before restarting");
    EXPECT_EQ(tmp.ReadFile("identity.dev-1.json"), text);
    EXPECT_EQ(TempDir::PermissionBits(tmp.Sub("identity.dev-1.json")), 0640u);
    EXPECT_FALSE(tmp.Exists("identity.dev-1.json.lock"));
  }
}

// An id that would be a path names a file of the directory all the same;
// an empty one names none and writes nothing.
TEST(IdentityTest, DeviceIdsStayInTheDirectoryAndUnreadableFileFailsWithoutWriting) {
  TempDir tmp;
  tmp.MakeDir("conf");
  // The id "../escape" must not create anything outside conf: its '/' is escaped as %2F, giving
  // identity...%2Fescape.json, and the id stored inside keeps its original form.
  auto keys = LoadOrCreateDeviceIdentity(tmp.Sub("conf/device.json"), kOrigin, "../escape");
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  auto top = base::ReadDir(tmp.path());
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, "conf");
  auto entries = base::ReadDir(tmp.Sub("conf"));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "identity...%2Fescape.json");
  DeviceIdentityFile stored;
  ASSERT_TRUE(base::json::Decode(tmp.ReadFile("conf/identity...%2Fescape.json"), stored).ok());
  EXPECT_EQ(stored.device_id, "../escape");

  // An empty id is rejected before any directory is made, so "empty" never appears.
  auto empty = LoadOrCreateDeviceIdentity(tmp.Sub("empty/device.json"), kOrigin, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "empty device id");
  EXPECT_FALSE(tmp.Exists("empty"));

  // A directory in place of the identity file gives a read error naming the path, not corruption,
  // and nothing is replaced.
  tmp.MakeDir("identity.dev-1.json");
  auto unreadable = LoadOrCreateDeviceIdentity(tmp.Sub("device.json"), kOrigin, "dev-1");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().text(), "read " + tmp.Sub("identity.dev-1.json") + ": is a directory");
}

TEST(IdentityTest, CallWaitsForAHeldLock) {
  TempDir tmp;
  // The lock is taken on the identity file's own path, as the loader would, so the loader's lock
  // file is already held.
  auto lock = AcquireFileLock(tmp.Sub("identity.dev-1.json"), std::chrono::milliseconds(0));
  ASSERT_TRUE(lock.ok());
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
    EXPECT_TRUE(lock->Release().ok());
  });
  auto keys = LoadOrCreateDeviceIdentity(tmp.Sub("device.json"), kOrigin, "dev-1");
  // The flag is set just before Release, so a call that had not waited for the release would read
  // false here.
  const bool waited = released;
  releaser.join();
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(tmp.Exists("identity.dev-1.json"));
}

// The directory after a pairing under "dev:2" that replaced "dev-1", beside
// the session of another pairing (work.json) and files that are no session.
class EarlierIdentitiesTest : public ::testing::Test {
 protected:
  // device.json names dev:2, whose file name escapes ':' as %3A, and work.json names dev-work;
  // daemon.json has no deviceId. Of the identity-named entries, only the regular files that no
  // session names, dev-1, dev%3A1 and long_word_, are expected to go. The .lock file, the
  // directory and the symlink must stay.
  void SetUp() override {
    tmp_.Write("device.json", R"({"deviceId": "dev:2", "session": {"access_token": "a"}})");
    tmp_.Write("work.json", R"({"deviceId": "dev-work"})");
    tmp_.Write("daemon.json", R"({"pid": 42})");
    for (const char* name : {"identity.dev%3A2.json", "identity.dev-work.json", "identity.dev-1.json",
                             "identity.dev-1.json.lock", "identity.dev%3A1.json"}) {
      tmp_.Write(name, "{}");
    }
    tmp_.Write(long_word_, "{}");
    tmp_.MakeDir("identity.dir.json");
    std::filesystem::remove(tmp_.Sub("identity.link.json"));
    std::filesystem::create_symlink(tmp_.Sub("identity.dev-1.json.lock"), tmp_.Sub("identity.link.json"));
  }
  std::vector<std::string> Names() const {
    auto entries = base::ReadDir(tmp_.path());
    EXPECT_TRUE(entries.ok());
    std::vector<std::string> names;
    for (const auto& e : entries.value_or({})) names.push_back(e.name);
    return names;
  }
  std::string Session() const { return tmp_.Sub("device.json"); }

  TempDir tmp_;
  // A name in the hashed "~" form, whose id matches no session, so it is removed like any other
  // unclaimed identity.
  const std::string long_word_ = "identity.~" + base::Sha256Hex(std::string(200, '/')) + ".json";
};

TEST_F(EarlierIdentitiesTest, KeysThatNoSessionFileNamesGo) {
  std::vector<std::string> removed = RemoveEarlierIdentityFiles(Session());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"identity.dev%3A1.json", "identity.dev-1.json", long_word_}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"daemon.json", "device.json", "identity.dev%3A2.json",
                                               "identity.dev-1.json.lock", "identity.dev-work.json",
                                               "identity.dir.json", "identity.link.json", "work.json"}));
  // A second run finds nothing left to remove, and a session in a missing directory removes
  // nothing.
  EXPECT_TRUE(RemoveEarlierIdentityFiles(Session()).empty());
  EXPECT_TRUE(RemoveEarlierIdentityFiles(tmp_.Sub("gone/device.json")).empty());
}

// A file that may be a damaged session keeps every key: its device is not
// known.
TEST_F(EarlierIdentitiesTest, ASessionFileThatDoesNotReadKeepsEveryKey) {
  const std::vector<std::string> before = Names();
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  // Any session file that fails to read, even one just over 1 MiB of spaces, makes removal keep
  // every identity file.
  const std::vector<Case> cases = {
      {"not JSON", [&] { tmp_.Write("work.json", "{\"deviceId\": \"dev-work\""); }},
      {"not an object", [&] { tmp_.Write("work.json", "[\"dev-work\"]"); }},
      {"larger than a session", [&] { tmp_.WriteRepeated("work.json", " ", (1 << 20) + 1); }},
      {"session itself damaged", [&] { tmp_.Write("device.json", "{\"deviceId\": 7}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp restores every file, so each case damages exactly one session file in an otherwise
    // intact directory.
    SetUp();
    c.make();
    EXPECT_TRUE(RemoveEarlierIdentityFiles(Session()).empty());
    EXPECT_EQ(Names(), before);
  }
}

}  // namespace
}  // namespace kelvor::remoteagent::device
