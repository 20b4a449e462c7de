/*
 * Tests how a background daemon is launched: DaemonCommandLine builds the argument vector, and
 * internal::spawnBackgroundDaemonWithExe starts an executable, waits a settle period and reports
 * the outcome. The tests run a fake daemon installed in the temporary directory, which writes its
 * pid, session, stdin target and arguments to a record file named by an environment variable. The
 * fixture points the device config directory at dir/device and clears the fake's mode and
 * KELVOR_NO_PROXY, so the outer environment cannot leak in. Spawn reads the launch state after
 * every call and keeps each pid it finds, so TearDown can kill every fake that was started.
 */
#include "cmd/daemon_spawn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "remoteagent/ops/daemon.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::cmd {
namespace {

using namespace std::chrono_literals;
using testing::InstallFakeDaemon;
using testing::KillFakeDaemon;
using testing::ReadFakeDaemonRecord;
using testutil::ScopedEnv;
using testutil::TempDir;

// Settings for the gateway https://gw.example.
DaemonSettings Settings(std::string log_file = "", std::string config_path = "") {
  // Only the server URL, log file and config path are set here; every other field keeps its
  // default.
  DaemonSettings s;
  s.server_url = "https://gw.example";
  s.log_file = std::move(log_file);
  s.config_path = std::move(config_path);
  return s;
}

struct Outcome {
  int status;
  std::string out, err;
};

class DaemonSpawnTest : public ::testing::Test {
 protected:
  // Writes a device file so the machine counts as paired; the "not paired" case points config_path
  // somewhere else instead.
  void SetUp() override { dir_.Write("device/device.json", "{}"); }
  void TearDown() override {
    for (pid_t pid : started_) KillFakeDaemon(pid);
  }

  // Waits 600ms by default before judging the child. The pid comes from the launch state rather
  // than from the return value, so a daemon found already running is recorded as well.
  Outcome Spawn(const std::string& exe, const DaemonSettings& settings, std::chrono::milliseconds settle = 600ms) {
    std::ostringstream out, err;
    const int status = internal::spawnBackgroundDaemonWithExe(exe, settings, out, err, settle);
    if (auto rec = remoteagent::ops::LoadDaemonLaunchState(); rec.ok() && rec->pid > 0) started_.push_back(rec->pid);
    return {status, out.str(), err.str()};
  }
  std::string Device(const std::string& rel) const { return dir_.Sub("device/" + rel); }

  TempDir dir_;
  // These follow dir_ because their initializers use its paths; the nullopt entries unset the
  // variables for the length of the test.
  ScopedEnv device_dir_{"KELVOR_DEVICE_CONFIG_DIR", dir_.Sub("device")};
  ScopedEnv record_{testing::kFakeDaemonRecordEnv, dir_.Sub("record")};
  ScopedEnv mode_{testing::kFakeDaemonModeEnv, std::nullopt};
  ScopedEnv no_proxy_{"KELVOR_NO_PROXY", std::nullopt};
  std::vector<pid_t> started_;
};

TEST_F(DaemonSpawnTest, CommandLineCarriesOnlyTheGivenSettings) {
  struct Case {
    std::string name;
    DaemonSettings settings;
    bool no_proxy;
    std::vector<std::string> tail;  // after the log file
  };
  // Field order of DaemonSettings as used here: server URL, name, config path, log file, then the
  // disable-no-sleep, no-proxy and debug switches. The log file passed separately replaces the
  // settings' own log file in the vector, and the third case shows that the no_proxy argument
  // alone is enough to add --no-proxy.
  const Case cases[] = {
      {"bare", {"https://gw.example", "", "", "", false, false, false}, false, {}},
      {"everything",
       {"https://gw.example", "My Box \"1\"", "/c/device.json", "/l/a.log", true, true, true},
       true,
       {"--name", "My Box \"1\"", "--config", "/c/device.json", "--disable-no-sleep", "--no-proxy", "--debug"}},
      {"no-proxy from the environment", {"https://gw.example", "", "", "", false, false, false}, true, {"--no-proxy"}},
  };
  for (const Case& c : cases) {
    // Every vector starts with the executable, the hidden background flags, the server and the log
    // file. Optional flags follow in a fixed order, and a name containing spaces and quotes stays
    // a single element.
    std::vector<std::string> want = {"/bin/kelvor",        "remote",     "--_bg",       "--no-open", "--server",
                                     "https://gw.example", "--log-file", "/x/agent.log"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(internal::DaemonCommandLine("/bin/kelvor", c.settings, "/x/agent.log", c.no_proxy), want) << c.name;
  }
}

TEST_F(DaemonSpawnTest, StartsADetachedDaemonAndRecordsIt) {
  const std::string exe = InstallFakeDaemon(dir_);
  // The environment switch turns on no_proxy for the daemon even though the settings leave it off.
  ScopedEnv no_proxy("KELVOR_NO_PROXY", "yes");
  const DaemonSettings settings{"https://gw.example", "Box 1", "", "", true, false, true};
  const Outcome r = Spawn(exe, settings);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  auto state = remoteagent::ops::LoadDaemonLaunchState();
  ASSERT_TRUE(state.ok()) << state.error().text();
  // The launch state is the source of the pid that the output text, the pid file and the record
  // are all checked against.
  const pid_t pid = static_cast<pid_t>(state->pid);
  EXPECT_EQ(r.out, "Kelvor background tunnel started (PID " + std::to_string(pid) + ")\n" +
                       "  Log file:     " + Device("logs/agent.log") + "\n" +
                       "  Check status: kelvor status\n"
                       "  Follow logs:  kelvor logs -f\n"
                       "  Stop tunnel:  kelvor stop\n");
  // The pid file holds the pid followed by one newline.
  EXPECT_EQ(TempDir::ReadAll(Device("agent.pid")), std::to_string(pid) + "\n");
  EXPECT_EQ(state->server_url, "https://gw.example");
  EXPECT_EQ(state->device_name, "Box 1");
  EXPECT_TRUE(state->disable_no_sleep);
  EXPECT_TRUE(state->no_proxy) << "the daemon's switch, taken from KELVOR_NO_PROXY";
  EXPECT_TRUE(state->debug);
  EXPECT_FALSE(state->started_at.empty());

  const testing::FakeDaemonRecord rec = ReadFakeDaemonRecord(dir_.Sub("record"));
  EXPECT_EQ(rec.pid, pid);
  // A session id equal to the pid means the child leads a session of its own.
  EXPECT_EQ(rec.session, pid) << "a session of its own";
  EXPECT_EQ(rec.stdin_target, "/dev/null");
  // The record omits argv[0]. With no log file given, the default lands under device/logs.
  const std::vector<std::string> want = {"remote",
                                         "--_bg",
                                         "--no-open",
                                         "--server",
                                         "https://gw.example",
                                         "--log-file",
                                         Device("logs/agent.log"),
                                         "--name",
                                         "Box 1",
                                         "--disable-no-sleep",
                                         "--no-proxy",
                                         "--debug"};
  EXPECT_EQ(rec.args, want);
  // Both of the fake's streams end up in the stderr log. The child writes asynchronously, so the
  // test polls for up to 10s.
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return TempDir::ReadAll(Device("logs/agent.stderr.log")) == "fake daemon out\nfake daemon err\n"; }, 10s))
      << TempDir::ReadAll(Device("logs/agent.stderr.log"));
  // The log file is private to its owner (0600), and so is its directory (0700).
  EXPECT_EQ(TempDir::PermissionBits(Device("logs/agent.stderr.log")), 0600u);
  EXPECT_EQ(TempDir::PermissionBits(Device("logs")), 0700u);

  // A second spawn finds it running and starts nothing.
  const Outcome again = Spawn(exe, settings);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Kelvor daemon is already running (PID " + std::to_string(pid) + ").\n" +
                           "  Check status: kelvor status\n"
                           "  Tail logs:    kelvor logs -f\n"
                           "  Stop daemon:  kelvor stop\n");
  // The launch state still names the first daemon.
  EXPECT_EQ(remoteagent::ops::LoadDaemonLaunchState()->pid, pid);
}

// The reason a daemon ended is in what it wrote to the stderr log, so the
// report shows that (this run's lines only), not just where to look.
TEST_F(DaemonSpawnTest, DaemonThatExitsAtOnceIsReportedDeadWithItsOutput) {
  const std::string exe = InstallFakeDaemon(dir_);
  // A line left by an earlier daemon must not appear in the report below.
  dir_.Write("device/logs/agent.stderr.log", "an earlier daemon's line\n");
  // In "exit" mode the fake writes its two lines and ends at once, before the settle period is
  // over.
  ScopedEnv mode(testing::kFakeDaemonModeEnv, "exit");
  const Outcome r = Spawn(exe, Settings());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Daemon exited early. Inspect logs with: kelvor logs -n 50\n"
            "Its last output, in " +
                Device("logs/agent.stderr.log") +
                ":\n"
                "  fake daemon out\n"
                "  fake daemon err\n");
  // A script that exits with status 4 and writes nothing, which selects the second form of the
  // report.
  EXPECT_FALSE(dir_.Exists("device/agent.pid")) << "the stale record is removed";

  // A daemon that wrote nothing: the file is named.
  const std::string quiet = dir_.Write("quiet/kelvor", "#!/bin/sh\nexit 4\n");
  ::chmod(quiet.c_str(), 0755);
  const Outcome silent = Spawn(quiet, Settings());
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.err,
            "Daemon exited early. Inspect logs with: kelvor logs -n 50\n"
            "It wrote nothing to " +
                Device("logs/agent.stderr.log") + ".\n");
}

TEST_F(DaemonSpawnTest, RefusalsStartNothing) {
  const std::string exe = InstallFakeDaemon(dir_);
  // A regular file where a directory is needed makes mkdir fail for any log path beneath it.
  dir_.Write("blocker", "a file where a directory is wanted");
  struct Case {
    std::string name;
    std::string exe;
    DaemonSettings settings;
    std::string err;
  };
  const Case cases[] = {
      {"not paired", exe, Settings("", dir_.Sub("nowhere/device.json")),
       "This computer has not been paired yet.\n"
       "Run 'kelvor login' (or 'kelvor remote' once interactively) first, then start '--daemon'.\n"},
      {"log directory", exe, Settings(dir_.Sub("blocker/logs/agent.log")),
       "Failed to create log directory: mkdir " + dir_.Sub("blocker") + ": not a directory\n"},
      {"start failure", dir_.Sub("device/device.json"), Settings(),
       "Failed to start background daemon: fork/exec " + dir_.Sub("device/device.json") + ": permission denied\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = Spawn(c.exe, c.settings);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // No record file means the fake never ran, and no pid file means no launch was recorded.
    EXPECT_FALSE(dir_.Exists("record")) << c.name;
    EXPECT_FALSE(dir_.Exists("device/agent.pid")) << c.name;
  }
  // A directory where the stderr log belongs.
  dir_.MakeDir("odd/logs/agent.stderr.log");
  const Outcome r = Spawn(exe, Settings(dir_.Sub("odd/logs/agent.log")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to open daemon stderr log " + dir_.Sub("odd/logs/agent.stderr.log") + ": open " +
                       dir_.Sub("odd/logs/agent.stderr.log") + ": is a directory\n");
  EXPECT_FALSE(dir_.Exists("record"));
}

TEST_F(DaemonSpawnTest, StderrLogIsAppendedUpToTwoMiBAndTruncatedPastIt) {
  const std::string exe = InstallFakeDaemon(dir_);
  ScopedEnv mode(testing::kFakeDaemonModeEnv, "exit");
  const std::string log = Device("logs/agent.stderr.log");
  const std::string line = "fake daemon out\nfake daemon err\n";
  // Tries an old log exactly at the limit and one byte over it.
  for (const long long size : {kDaemonStderrLogLimit, kDaemonStderrLogLimit + 1}) {
    dir_.MakeDir("device/logs");
    dir_.WriteRepeated("device/logs/agent.stderr.log", "x", size);
    ::unlink(dir_.Sub("record").c_str());
    // The fake exits at once, so the spawn's own status is not checked; only the size of the log
    // matters here.
    Spawn(exe, Settings());
    ReadFakeDaemonRecord(dir_.Sub("record"));
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          const std::string text = TempDir::ReadAll(log);
          return text.size() >= line.size() && text.compare(text.size() - line.size(), line.size(), line) == 0;
        },
        10s));
    // Example: the two lines add 32 bytes. An old log at the limit is appended to, ending at limit
    // + 32 bytes, while one at limit + 1 is truncated first and ends at 32 bytes.
    const long long want = size > kDaemonStderrLogLimit ? 0 : size;
    EXPECT_EQ(static_cast<long long>(TempDir::ReadAll(log).size()), want + static_cast<long long>(line.size()))
        << "an old log of " << size << " bytes";
  }
}

}  // namespace
}  // namespace kelvor::cmd
