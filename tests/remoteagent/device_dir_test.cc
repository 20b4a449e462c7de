/*
 * Tests how the device directory and the files in it are named and written. The directory comes
 * from kDeviceConfigDirEnv when it is non-empty, else from HOME; internal::DeviceConfigDirFrom
 * falls back to a directory under a temporary root only when that directory is missing, and then
 * made 0700, or already a 0700 directory owned by the user. Device ids must be plain words before
 * they name identity files beside the session file. WriteFileAtomic writes through a temporary
 * file and a rename, leaving files 0600 and directories 0700.
 */
#include "remoteagent/device_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::remoteagent {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// A non-empty variable is used verbatim; an empty or unset one falls back to HOME.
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
    // An explicit session path is returned unchanged, without the directory being consulted.
    EXPECT_EQ(SessionPathOrDefault("/x/s.json").value_or("?"), "/x/s.json");
  }
  ScopedEnv home("HOME", tmp.Sub("home"));
  // Both an empty value and an unset variable must reach the HOME fallback.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env(kDeviceConfigDirEnv, value);
    EXPECT_EQ(DefaultDeviceConfigDir().value_or("?"), tmp.Sub("home/.kelvor-device")) << (value ? "empty" : "unset");
  }
}

TEST(DeviceDirTest, TemporaryFallbackIsUsedOnlyWhenPrivateToUs) {
  const base::Result<std::string> no_home = base::Error::New("$HOME is not defined");
  // The arguments are the given directory, the home lookup and the temporary root: a given
  // directory wins, then home, and the temporary root is tried only when both are missing.
  EXPECT_EQ(internal::DeviceConfigDirFrom("/given", no_home, "/nonexistent").value_or("?"), "/given");
  EXPECT_EQ(internal::DeviceConfigDirFrom("", std::string("/h"), "/nonexistent").value_or("?"), "/h/.kelvor-device");

  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> prepare;  // what is there before
    bool accepted;
    std::string why;  // part of the refusal
  };
  // Only the first two cases are accepted; a symbolic link is refused even when it points to a
  // private directory.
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
    // Neither a given directory nor a home is supplied, so the temporary root is the only
    // candidate.
    auto got = internal::DeviceConfigDirFrom("", no_home, tmp.path());
    if (c.accepted) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, dir) << c.name;
      EXPECT_EQ(TempDir::PermissionBits(dir), 0700u) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // A refusal names the directory, states why, and tells the user to set
      // KELVOR_DEVICE_CONFIG_DIR.
      EXPECT_EQ(got.error().text().rfind("refusing device directory " + dir + ": ", 0), 0u) << got.error().text();
      EXPECT_NE(got.error().text().find(c.why), std::string::npos) << got.error().text();
      EXPECT_NE(got.error().text().find("set KELVOR_DEVICE_CONFIG_DIR"), std::string::npos) << got.error().text();
    }
  }
}

TEST(DeviceDirTest, TemporaryFallbackOwnedByAnotherUserIsRefused) {
  // Only root can hand a directory to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir tmp;
  const std::string dir = tmp.Sub(".kelvor-device");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto got = internal::DeviceConfigDirFrom("", base::Error::New("no home"), tmp.path());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("owned by uid 65534"), std::string::npos) << got.error().text();
}

TEST(DeviceDirTest, DeviceIdsNameFilesOnlyWhenPlainWords) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Accepted ids are 1 to 128 of letters, digits, '.', '_' or '-', other than "." and ".."; "..."
  // and a leading dot pass, while separators, spaces, NUL, newlines, non-ASCII bytes and '%' are
  // refused.
  const std::vector<Case> cases = {
      {"dev_123", true},
      {"A-z.0_9", true},
      {"...", true},
      {".hidden", true},
      {std::string(128, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {std::string(129, 'a'), false},
      {"../../etc/passwd", false},
      {"a/b", false},
      {"a b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"dev\n", false},
      {"caf\xC3\xA9", false},
      {"%s", false},
  };
  TempDir tmp;
  const std::string session = tmp.Sub("conf/device.json");
  for (const Case& c : cases) {
    // The path is built before the validation check so the test can require both to agree on every
    // id.
    auto path = IdentityFilePath(session, c.id);
    EXPECT_EQ(ValidateDeviceID(c.id).ok(), c.ok) << testing::PrintToString(c.id);
    if (c.ok) {
      ASSERT_TRUE(path.ok()) << path.error().text();
      EXPECT_EQ(*path, tmp.Sub("conf/identity." + c.id + ".json"));
    } else {
      ASSERT_FALSE(path.ok()) << testing::PrintToString(c.id) << " gave " << path.value();
      EXPECT_EQ(path.error().text().rfind("invalid device id ", 0), 0u) << path.error().text();
    }
  }
  EXPECT_EQ(ValidateDeviceID("a/b").text(),
            "invalid device id \"a/b\": want 1 to 128 letters, digits, '.', '_' or '-', not \".\" or \"..\"");
  // Control bytes are shown escaped in the message; only its first 28 characters are compared.
  EXPECT_EQ(ValidateDeviceID("\x1b[2J").text().substr(0, 28), "invalid device id \"\\x1b[2J\":");
}

TEST(DeviceDirTest, IdentityFileLiesBesideTheSessionFile) {
  TempDir tmp;
  // The identity file goes in the same directory as the session file, whatever that file is
  // called; a bare name yields a bare name.
  EXPECT_EQ(IdentityFilePath("/etc/kelvor/other.json", "d1").value_or("?"), "/etc/kelvor/identity.d1.json");
  EXPECT_EQ(IdentityFilePath("device.json", "d1").value_or("?"), "identity.d1.json");
  ScopedEnv env(kDeviceConfigDirEnv, tmp.path());
  // An empty session path resolves through the default directory.
  EXPECT_EQ(IdentityFilePath("", "d1").value_or("?"), tmp.Sub("identity.d1.json"));
}

TEST(DeviceDirTest, AtomicWriteMakesPrivateFilesAndDirectoriesAndReplaces) {
  TempDir tmp;
  const std::string path = tmp.Sub("a/b/device.json");
  // WriteFileAtomic returns an error, so false means the write succeeded.
  ASSERT_FALSE(WriteFileAtomic(path, "first"));
  EXPECT_EQ(TempDir::ReadAll(path), "first");
  EXPECT_EQ(TempDir::PermissionBits(path), 0600u);
  EXPECT_EQ(TempDir::PermissionBits(tmp.Sub("a")), 0700u);
  EXPECT_EQ(TempDir::PermissionBits(tmp.Sub("a/b")), 0700u);

  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(WriteFileAtomic(path, "second\n"));
  EXPECT_EQ(TempDir::ReadAll(path), "second\n");  // nothing added, nothing kept
  EXPECT_EQ(TempDir::PermissionBits(path), 0600u);
  // Only the target remains, so the temporary file did not survive the rename.
  auto entries = base::ReadDir(tmp.Sub("a/b"));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "device.json");
}

TEST(DeviceDirTest, FailedAtomicWriteLeavesTargetAndNoTemporaryFile) {
  TempDir tmp;
  tmp.MakeDir("target-is-a-dir/inner");
  const std::string path = tmp.Sub("target-is-a-dir");
  // A directory with a child cannot be replaced by a rename, so the final step fails.
  base::Error err = WriteFileAtomic(path, "x");
  ASSERT_TRUE(err);
  // The temporary file is named after the target, ".tmp.", the process id and a further suffix.
  EXPECT_NE(err.text().find("rename " + path + ".tmp." + std::to_string(::getpid()) + "."), std::string::npos)
      << err.text();
  // The failed write must remove its temporary file and leave the directory and its child in
  // place.
  auto entries = base::ReadDir(tmp.path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "target-is-a-dir");
  EXPECT_TRUE(tmp.Exists("target-is-a-dir/inner"));
}

}  // namespace
}  // namespace kelvor::remoteagent
