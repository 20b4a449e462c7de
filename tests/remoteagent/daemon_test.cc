#include "remoteagent/daemon.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "testutil/scoped_env.h"
#include "testutil/sleeper.h"
#include "testutil/temp_dir.h"

namespace kelvor::remoteagent {
namespace {

using namespace std::chrono_literals;
using testutil::ScopedEnv;
using testutil::Sleeper;
using testutil::TempDir;

// The real operating system, except that signals are recorded instead of
// sent and the stop wait does not sleep.
struct RecordingOS {
  RecordingOS() {
    os = PosixDaemonOS();
    os.kill = [this](pid_t pid, int sig) {
      killed.push_back(pid);
      return 0;
    };
    os.sleep = [this](std::chrono::milliseconds d) { clock += d; };
    os.now = [this] { return std::chrono::steady_clock::time_point(clock); };
  }
  DaemonOS os;
  std::vector<pid_t> killed;
  std::chrono::milliseconds clock{0};
};

class DaemonFilesTest : public ::testing::Test {
 protected:
  std::string PidPath() const { return dir_.Sub("agent.pid"); }
  void SetPidFileAge(std::chrono::seconds age) const {
    const auto when = std::chrono::system_clock::now() - age;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, PidPath().c_str(), times, 0), 0);
  }

  TempDir dir_;
  ScopedEnv env_{"KELVOR_DEVICE_CONFIG_DIR", dir_.path()};
};

TEST_F(DaemonFilesTest, PIDFileIsOneLineWithMode0600AndReadBackByItsFirstLine) {
  ASSERT_FALSE(WriteDaemonPID("", ::getpid()));
  EXPECT_EQ(dir_.ReadFile("agent.pid"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(TempDir::PermissionBits(PidPath()), 0600u);

  for (const std::string& text : {std::to_string(::getpid()) + "\nmore text", "  " + std::to_string(::getpid()) + " \t"}) {
    SCOPED_TRACE(text);
    dir_.WriteFile("agent.pid", text);
    const AliveDaemon got = ReadAliveDaemonPID("");
    EXPECT_TRUE(got.alive);
    EXPECT_EQ(got.pid, ::getpid());
    EXPECT_TRUE(dir_.Exists("agent.pid"));
  }
  for (int64_t bad : {int64_t{0}, int64_t{-5}, int64_t{4294967295}, int64_t{1} << 31}) {
    EXPECT_EQ(WriteDaemonPID("", bad).text(), "invalid PID " + std::to_string(bad));
  }
}

// Numbers that kill(2) would take for a group, for every process, or for
// another PID after narrowing, and text that is no number: stale records
// that are deleted and never signalled.
TEST_F(DaemonFilesTest, PIDsOutsideThePositiveRangeAreStaleAndNeverSignalled) {
  RecordingOS rec;
  for (const char* text : {"0", "-5", "-1", "4294967295", "2147483648", "99999999999999999999", "abc", "", "12 34"}) {
    SCOPED_TRACE(text);
    dir_.WriteFile("agent.pid", std::string(text) + "\n");
    EXPECT_FALSE(ReadAliveDaemonPID(PidPath(), rec.os).alive);
    EXPECT_FALSE(dir_.Exists("agent.pid"));

    dir_.WriteFile("agent.pid", std::string(text) + "\n");
    auto stopped = StopDaemon(PidPath(), rec.os);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().text(), kNoDaemonText);
    EXPECT_FALSE(dir_.Exists("agent.pid"));
  }
  EXPECT_TRUE(rec.killed.empty());
}

TEST_F(DaemonFilesTest, MissingPIDFileIsNoAgent) {
  RecordingOS rec;
  EXPECT_FALSE(ReadAliveDaemonPID(PidPath(), rec.os).alive);
  auto stopped = StopDaemon(PidPath(), rec.os);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), kNoDaemonText);
  EXPECT_TRUE(rec.killed.empty());
}

TEST_F(DaemonFilesTest, LiveProcessOfAnotherNameIsNotTheAgent) {
  RecordingOS rec;
  Sleeper other(dir_);
  ASSERT_FALSE(WriteDaemonPID(PidPath(), other.pid()));
  EXPECT_FALSE(ReadAliveDaemonPID(PidPath(), rec.os).alive);
  EXPECT_FALSE(dir_.Exists("agent.pid"));

  ASSERT_FALSE(WriteDaemonPID(PidPath(), other.pid()));
  EXPECT_FALSE(StopDaemon(PidPath(), rec.os).ok());
  EXPECT_TRUE(rec.killed.empty());
}

TEST_F(DaemonFilesTest, ProcessOfThisExecutableIsTheAgentOnlyWhenItStartedBeforeTheRecord) {
  RecordingOS rec;
  // A process carrying this executable's name, started before its record.
  Sleeper agent(dir_, base::paths::Base(base::paths::Executable().value()));
  ASSERT_FALSE(WriteDaemonPID(PidPath(), agent.pid()));
  const AliveDaemon got = ReadAliveDaemonPID(PidPath(), rec.os);
  EXPECT_TRUE(got.alive);
  EXPECT_EQ(got.pid, agent.pid());

  // The same number written an hour before the process started: reused.
  SetPidFileAge(1h);
  EXPECT_FALSE(ReadAliveDaemonPID(PidPath(), rec.os).alive);
  EXPECT_FALSE(dir_.Exists("agent.pid"));
  EXPECT_TRUE(rec.killed.empty());
}

TEST_F(DaemonFilesTest, StopKillsTheAgentWaitsForItAndDeletesTheRecord) {
  Sleeper agent(dir_, base::paths::Base(base::paths::Executable().value()));
  // The stopped process is gone for the liveness check at once.
  RecordingOS rec;
  rec.os.kill = [&](pid_t pid, int sig) {
    rec.killed.push_back(pid);
    return PosixDaemonOS().kill(pid, sig);
  };
  // A killed process needs a moment of real time to die on a loaded
  // machine: each poll lets a little pass while the clock counts the whole.
  rec.os.sleep = [&rec](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d / 10);
    rec.clock += d;
  };
  ASSERT_FALSE(WriteDaemonPID(PidPath(), agent.pid()));
  auto stopped = StopDaemon(PidPath(), rec.os);
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_EQ(*stopped, agent.pid());
  EXPECT_EQ(rec.killed, std::vector<pid_t>{agent.pid()});
  EXPECT_FALSE(dir_.Exists("agent.pid"));
  EXPECT_LT(rec.clock, 4000ms);
}

TEST_F(DaemonFilesTest, StopOfAProcessThatOutlivesTheKillGivesUpAfterFourSeconds) {
  RecordingOS rec;  // records the kill only: the process lives on
  Sleeper agent(dir_, base::paths::Base(base::paths::Executable().value()));
  ASSERT_FALSE(WriteDaemonPID(PidPath(), agent.pid()));
  auto stopped = StopDaemon(PidPath(), rec.os);
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_EQ(*stopped, agent.pid());
  EXPECT_EQ(rec.killed, std::vector<pid_t>{agent.pid()});
  EXPECT_GE(rec.clock, 4000ms);
  EXPECT_LT(rec.clock, 4200ms);
  EXPECT_FALSE(dir_.Exists("agent.pid"));
}

TEST_F(DaemonFilesTest, OwnPIDIsAliveButNeverStopped) {
  RecordingOS rec;
  ASSERT_FALSE(WriteDaemonPID(PidPath(), ::getpid()));
  EXPECT_TRUE(ReadAliveDaemonPID(PidPath(), rec.os).alive);
  EXPECT_FALSE(StopDaemon(PidPath(), rec.os).ok());
  EXPECT_TRUE(rec.killed.empty());
}

TEST_F(DaemonFilesTest, LaunchStateKeepsKeyOrderAndLeavesOutEmptyValues) {
  DaemonLaunchState full;
  full.pid = 4242;
  full.server_url = "https://gw.example.test";
  full.device_name = "laptop";
  full.config_path = "/c/device.json";
  full.log_file = "/l/agent.log";
  full.disable_no_sleep = full.no_proxy = full.debug = true;
  full.started_at = "2026-03-05T14:07:09Z";
  ASSERT_FALSE(SaveDaemonLaunchState(&full));
  EXPECT_EQ(dir_.ReadFile("daemon.json"),
            "{\n"
            "  \"pid\": 4242,\n"
            "  \"server_url\": \"https://gw.example.test\",\n"
            "  \"device_name\": \"laptop\",\n"
            "  \"config_path\": \"/c/device.json\",\n"
            "  \"log_file\": \"/l/agent.log\",\n"
            "  \"disable_no_sleep\": true,\n"
            "  \"no_proxy\": true,\n"
            "  \"debug\": true,\n"
            "  \"started_at\": \"2026-03-05T14:07:09Z\"\n"
            "}");
  EXPECT_EQ(TempDir::PermissionBits(dir_.Sub("daemon.json")), 0600u);

  DaemonLaunchState bare;
  bare.pid = 77;
  ASSERT_FALSE(SaveDaemonLaunchState(&bare));
  // The stamp reaches the caller's record too, in whole seconds.
  ASSERT_EQ(bare.started_at.size(), 20u) << bare.started_at;
  EXPECT_EQ(bare.started_at.back(), 'Z');
  EXPECT_EQ(dir_.ReadFile("daemon.json"), "{\n  \"pid\": 77,\n  \"started_at\": \"" + bare.started_at + "\"\n}");

  auto loaded = LoadDaemonLaunchState();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->pid, 77);
  EXPECT_EQ(loaded->started_at, bare.started_at);
  EXPECT_TRUE(IsBackgroundDaemonProcess(77));
  EXPECT_FALSE(IsBackgroundDaemonProcess(78));
}

TEST_F(DaemonFilesTest, LaunchStatePIDIsCheckedBeforeUse) {
  for (const char* pid : {"0", "-1", "4294967295", "2147483648"}) {
    SCOPED_TRACE(pid);
    dir_.WriteFile("daemon.json", std::string("{\"pid\": ") + pid + "}");
    auto loaded = LoadDaemonLaunchState();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_FALSE(loaded->ProcessID().has_value());
    EXPECT_FALSE(IsBackgroundDaemonProcess(loaded->pid));
  }
  dir_.WriteFile("daemon.json", "{\"pid\": 2147483647}");
  EXPECT_EQ(LoadDaemonLaunchState()->ProcessID(), std::optional<pid_t>(2147483647));
  EXPECT_TRUE(IsBackgroundDaemonProcess(2147483647));

  std::filesystem::remove(dir_.Sub("daemon.json"));
  EXPECT_TRUE(LoadDaemonLaunchState().error().IsNotExist());
  dir_.WriteFile("daemon.json", "{not json");
  EXPECT_FALSE(LoadDaemonLaunchState().ok());
}

}  // namespace
}  // namespace kelvor::remoteagent
