// Shared pieces of the command and process tests: a temporary directory
// with a configuration manager on it, and a look into /proc for the
// processes a test started, so each test can prove that none survives.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/spawn.h"
#include "localtools/guard/config.h"
#include "testutil/task_count.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace kelvor::localtools::exec::fixtures {

// A /proc file read with plain system calls: the process may vanish while
// it is read, which streams report by throwing.
inline bool ReadProcFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

// The live (not zombie) processes whose command line holds `marker`.
inline std::vector<pid_t> PidsWithMarker(const std::string& marker) {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == getpid()) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::string cmdline, line;
    if (!ReadProcFile(dir + "/cmdline", &cmdline) || cmdline.find(marker) == std::string::npos) continue;
    if (!ReadProcFile(dir + "/stat", &line)) continue;
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

// Waits up to `limit` for every process with `marker` to be gone.
inline bool NoneLeft(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return testutil::WaitUntil([&] { return PidsWithMarker(marker).empty(); }, limit, std::chrono::milliseconds(20));
}

// A sleep duration text unique to this test run, so that a test finds its
// own processes by their command line: "100.<random digits>".
inline std::string UniqueSleep(int seconds = 100) {
  std::random_device rd;
  std::ostringstream s;
  s << seconds << "." << (rd() % 900000 + 100000) << (rd() % 900000 + 100000);
  return s.str();
}

// ------------------------------------------------ a user of the test's own
// Tests that starve processes do it as a user id that no other process has,
// so that a limit on processes counts only what the test started.

// Whether setpriv can run commands as another user here.
inline bool CanSwitchUser() {
  return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0 && access("/usr/bin/kill", X_OK) == 0;
}

// The ids of the live (not zombie) processes whose real user is `uid`.
inline std::vector<pid_t> PidsOfUser(uid_t uid) {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::string status;
    if (!ReadProcFile(std::string("/proc/") + e->d_name + "/status", &status)) continue;
    size_t at = status.find("\nUid:\t");
    if (at == std::string::npos || std::strtoul(status.c_str() + at + 6, nullptr, 10) != uid) continue;
    if (status.find("\nState:\tZ") != std::string::npos) continue;
    pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

// A user id that no process has now.
inline uid_t UnusedUid() {
  std::random_device rd;
  for (;;) {
    const uid_t uid = 1500000000u + rd() % 500000000u;
    if (PidsOfUser(uid).empty()) return uid;
  }
}

// The setpriv words that run what follows as `uid`.
inline std::vector<std::string> AsUser(uid_t uid) {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
}

// Kills every process of `uid` at once (kill -1 as that user), so that a
// process that forks on cannot outrun the kill; true when none is left.
inline bool KillUser(uid_t uid) {
  return testutil::WaitUntil(
      [&] {
        if (PidsOfUser(uid).empty()) return true;
        std::vector<std::string> argv = AsUser(uid);
        argv.insert(argv.end(), {"/usr/bin/kill", "-KILL", "-1"});
        base::SpawnOptions so;
        so.argv = argv;
        so.stdout_mode = so.stderr_mode = base::StdioMode::kNull;
        auto p = base::Process::Spawn(so);
        if (p.ok()) (*p)->Wait();
        return PidsOfUser(uid).empty();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
}

// ---------------------------------------------- tests at the thread limit
// RunLimitedChild runs the current test again in a process of its own, as
// a user of its own; there InLimitedChild() is true, and LimitTasks caps
// the tasks (processes and threads) that user may have.

inline constexpr const char* kLimitedChildEnv = "KELVOR_TEST_LIMITED_CHILD";

inline bool InLimitedChild() { return std::getenv(kLimitedChildEnv) != nullptr; }

// Runs this test in the child and expects it to pass; leaves nothing of
// the child's user running. Skips where no other user can be had.
inline void RunLimitedChild() {
  if (!CanSwitchUser()) GTEST_SKIP() << "needs root and setpriv to run the test as a user of its own";
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Another user must reach the executable: every directory on the way
  // searchable, the file readable and executable by others.
  for (std::filesystem::path p = exe; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    const mode_t need = p == exe ? (S_IROTH | S_IXOTH) : S_IXOTH;
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & need) != need) {
      GTEST_SKIP() << "another user cannot run " << exe << " (" << p << ")";
    }
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const uid_t uid = UnusedUid();
  base::SpawnOptions so;
  so.argv = AsUser(uid);
  so.argv.push_back(exe.string());
  so.argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  so.env = base::MergeEnv(base::Environ(), {std::string(kLimitedChildEnv) + "=1", "TMPDIR=/tmp"});
  so.stderr_to_stdout = true;
  base::ScopedContext limit = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto run = base::RunCapture(limit, so);
  EXPECT_TRUE(KillUser(uid)) << "processes of the child's user survived";
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_TRUE(run->status.success()) << run->status.String() << "\n" << run->out;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

using testutil::TaskCount;

// In the limited child: lets this user have `spare` tasks beyond those it
// has now (this process's threads; the user has no other process).
// Only the soft limit moves, so a later call may raise it again.
inline void LimitTasks(int spare) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &lim), 0);
  lim.rlim_cur = static_cast<rlim_t>(TaskCount() + spare);
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &lim), 0);
}

// A fixture with a configuration directory; it kills whatever process
// carries one of its markers when the test ends.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cm = guard::NewConfigManager(dir_.Sub("config"));
    ASSERT_TRUE(cm.ok()) << cm.error().text();
    config_ = std::move(cm).value();
  }
  void TearDown() override {
    for (const std::string& m : markers_) {
      for (pid_t p : PidsWithMarker(m)) kill(p, SIGKILL);
      EXPECT_TRUE(NoneLeft(m)) << "processes with marker " << m << " survived";
    }
  }
  // A new marker that TearDown cleans up after.
  std::string Marker(int seconds = 100) {
    markers_.push_back(UniqueSleep(seconds));
    return markers_.back();
  }

  testutil::TempDir dir_;
  std::unique_ptr<guard::ConfigManager> config_;
  std::vector<std::string> markers_;
};

}  // namespace kelvor::localtools::exec::fixtures
