#include "remoteagent/device/device_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/sha256.h"
#include "remoteagent/device/lockfile.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::remoteagent::device {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

TEST(DeviceDirTest, EnvironmentNamesTheDirectoryOnlyWhenNonEmpty) {
  TempDir tmp;
  {
    ScopedEnv env(kDeviceConfigDirEnv, tmp.Sub("devices"));
    EXPECT_EQ(DefaultDeviceConfigDir().value_or("?"), tmp.Sub("devices"));  // nothing appended
    EXPECT_EQ(DefaultDeviceConfigPath().value_or("?"), tmp.Sub("devices/device.json"));
    EXPECT_EQ(DefaultAgentLogPath().value_or("?"), tmp.Sub("devices/logs/agent.log"));
    EXPECT_EQ(DefaultAgentPIDPath().value_or("?"), tmp.Sub("devices/agent.pid"));
    EXPECT_EQ(DefaultDaemonStatePath().value_or("?"), tmp.Sub("devices/daemon.json"));
    EXPECT_EQ(SessionPathOrDefault("").value_or("?"), tmp.Sub("devices/device.json"));
    EXPECT_EQ(SessionPathOrDefault("/x/s.json").value_or("?"), "/x/s.json");
  }
  ScopedEnv home("HOME", tmp.Sub("home"));
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env(kDeviceConfigDirEnv, value);
    EXPECT_EQ(DefaultDeviceConfigDir().value_or("?"), tmp.Sub("home/.kelvor-device")) << (value ? "empty" : "unset");
  }
}

TEST(DeviceDirTest, TemporaryFallbackIsUsedOnlyWhenPrivateToUs) {
  const base::Result<std::string> no_home = base::Error::New("$HOME is not defined");
  EXPECT_EQ(internal::DeviceConfigDirFrom("/given", no_home, "/nonexistent").value_or("?"), "/given");
  EXPECT_EQ(internal::DeviceConfigDirFrom("", std::string("/h"), "/nonexistent").value_or("?"), "/h/.kelvor-device");

  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> prepare;  // what is there before
    bool accepted;
    std::string why;  // part of the refusal
  };
  const std::vector<Case> cases = {
      {"missing, so made private", [](const std::string&) {}, true, ""},
      {"ours with 0700", [](const std::string& d) { ::mkdir(d.c_str(), 0700); }, true, ""},
      {"group bits", [](const std::string& d) { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0750); }, false,
       "mode 0750 lets other users in"},
      {"world writable", [](const std::string& d) { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0777); }, false,
       "mode 0777"},
      {"a link to a private directory",
       [](const std::string& d) {
         ::mkdir((d + "-target").c_str(), 0700);
         ::symlink((d + "-target").c_str(), d.c_str());
       },
       false, "not a directory"},
      {"a file", [](const std::string& d) { ::close(::open(d.c_str(), O_CREAT | O_WRONLY, 0600)); }, false,
       "not a directory"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string dir = tmp.Sub(".kelvor-device");
    c.prepare(dir);
    auto got = internal::DeviceConfigDirFrom("", no_home, tmp.path());
    if (c.accepted) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, dir) << c.name;
      EXPECT_EQ(TempDir::PermissionBits(dir), 0700u) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text().rfind("refusing device directory " + dir + ": ", 0), 0u) << got.error().text();
      EXPECT_NE(got.error().text().find(c.why), std::string::npos) << got.error().text();
      EXPECT_NE(got.error().text().find("set KELVOR_DEVICE_CONFIG_DIR"), std::string::npos) << got.error().text();
    }
  }
}

TEST(DeviceDirTest, TemporaryFallbackOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir tmp;
  const std::string dir = tmp.Sub(".kelvor-device");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto got = internal::DeviceConfigDirFrom("", base::Error::New("no home"), tmp.path());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("owned by uid 65534"), std::string::npos) << got.error().text();
}

// Any id the gateway issues names its identity file: ids of plain file-name
// bytes keep the names they always had, every other byte is escaped, and
// the word reads back as its id.
TEST(DeviceDirTest, EveryDeviceIdNamesItsOwnFileAndReadsBack) {
  struct Case {
    std::string id;
    std::string word;
  };
  const std::vector<Case> cases = {
      {"dev_123", "dev_123"},
      {"A-z.0_9", "A-z.0_9"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {".", "."},
      {"..", ".."},
      {std::string(128, 'a'), std::string(128, 'a')},
      {"dev:1", "dev%3A1"},
      {"user@example.com/laptop", "user%40example.com%2Flaptop"},
      {"Dev 7", "Dev%207"},
      {"../../etc/passwd", "..%2F..%2Fetc%2Fpasswd"},
      {"a\\b", "a%5Cb"},
      {std::string("a\0b", 3), "a%00b"},
      {"dev\n", "dev%0A"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"%s", "%25s"},
      {"dev%3A1", "dev%253A1"},  // not the word of "dev:1"
      {"~x", "%7Ex"},
      {"\x1b[2J", "%1B%5B2J"},
  };
  TempDir tmp;
  const std::string session = tmp.Sub("conf/device.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.id));
    EXPECT_EQ(DeviceIDFileWord(c.id).value_or("?"), c.word);
    EXPECT_EQ(IdentityFilePath(session, c.id).value_or("?"), tmp.Sub("conf/identity." + c.word + ".json"));
    EXPECT_EQ(internal::DeviceIDFromFileWord(c.word), std::optional<std::string>(c.id));
  }
  EXPECT_EQ(DeviceIDFileWord("").error().text(), "empty device id");
  EXPECT_EQ(IdentityFilePath(session, "").error().text(), "empty device id");
  // Text that no id spells reads back as none.
  for (std::string_view word : {"", "%3", "%3a", "%41", "a/b", "a%", "~00", "a b"}) {
    EXPECT_EQ(internal::DeviceIDFromFileWord(word), std::nullopt) << word;
  }
}

// A word too long for the names made of it is the id's digest: still one
// word per id, and every name made from it (lock and temporary files too)
// stays within a file name's 255 bytes.
TEST(DeviceDirTest, DeviceIdsOfLongWordsNameFilesByTheirDigest) {
  std::string slashes42;
  for (int i = 0; i < 42; ++i) slashes42 += "%2F";
  struct Case {
    std::string id;
    std::string word;
  };
  const std::vector<Case> cases = {
      {std::string(42, '/'), slashes42},  // 126 bytes: still spelled out
      {std::string(43, '/'), "~" + base::Sha256Hex(std::string(43, '/'))},
      {std::string(129, 'a'), "~" + base::Sha256Hex(std::string(129, 'a'))},
      {std::string(4096, '\xff'), "~" + base::Sha256Hex(std::string(4096, '\xff'))},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.size());
    EXPECT_EQ(DeviceIDFileWord(c.id).value_or("?"), c.word);
    auto path = IdentityFilePath(tmp.Sub("device.json"), c.id);
    ASSERT_TRUE(path.ok()) << path.error().text();
    ASSERT_TRUE(WriteFileAtomic(*path, "{}").ok()) << *path;
    EXPECT_EQ(TempDir::ReadAll(*path), "{}");
    auto lock = AcquireFileLock(*path, std::chrono::milliseconds(0));
    EXPECT_TRUE(lock.ok()) << lock.error().text();
  }
  EXPECT_EQ(internal::DeviceIDFromFileWord(cases[1].word), std::nullopt);
}

TEST(DeviceDirTest, IdentityFileLiesBesideTheSessionFile) {
  TempDir tmp;
  EXPECT_EQ(IdentityFilePath("/etc/kelvor/other.json", "d1").value_or("?"), "/etc/kelvor/identity.d1.json");
  EXPECT_EQ(IdentityFilePath("device.json", "d1").value_or("?"), "identity.d1.json");
  ScopedEnv env(kDeviceConfigDirEnv, tmp.path());
  EXPECT_EQ(IdentityFilePath("", "d1").value_or("?"), tmp.Sub("identity.d1.json"));
}

TEST(DeviceDirTest, AtomicWriteMakesPrivateFilesAndDirectoriesAndReplaces) {
  TempDir tmp;
  const std::string path = tmp.Sub("a/b/device.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first").ok());
  EXPECT_EQ(TempDir::ReadAll(path), "first");
  EXPECT_EQ(TempDir::PermissionBits(path), 0600u);
  EXPECT_EQ(TempDir::PermissionBits(tmp.Sub("a")), 0700u);
  EXPECT_EQ(TempDir::PermissionBits(tmp.Sub("a/b")), 0700u);

  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(path, "second\n").ok());
  EXPECT_EQ(TempDir::ReadAll(path), "second\n");  // nothing added, nothing kept
  EXPECT_EQ(TempDir::PermissionBits(path), 0600u);
  auto entries = base::ReadDir(tmp.Sub("a/b"));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "device.json");
}

TEST(DeviceDirTest, FailedAtomicWriteLeavesTargetAndNoTemporaryFile) {
  TempDir tmp;
  tmp.MakeDir("target-is-a-dir/inner");
  const std::string path = tmp.Sub("target-is-a-dir");
  base::Error err = WriteFileAtomic(path, "x");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("rename " + path + ".tmp." + std::to_string(::getpid()) + "."), std::string::npos)
      << err.text();
  auto entries = base::ReadDir(tmp.path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "target-is-a-dir");
  EXPECT_TRUE(tmp.Exists("target-is-a-dir/inner"));
}

}  // namespace
}  // namespace kelvor::remoteagent::device
