/*
 * Tests the restart command by calling internal::RunRestartCmd directly, with the program
 * installed by InstallFakeDaemon standing in for the executable it spawns. Restart deletes the
 * record file first, so Args() shows only the arguments the daemon spawned by this run wrote. It
 * then calls Remember(), which reads the PID from the saved launch state so TearDown can kill
 * every daemon the test started. StartDaemon spawns a daemon the way `remote --daemon` does, so a
 * later Restart has a recorded daemon and saved settings to reuse.
 */
#include "cmd/restart.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cmd/daemon_spawn.h"
#include "cmd/dispatch.h"
#include "cmd/help.h"
#include "fake_daemon.h"
#include "protocol/version.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/persisted_config.h"
#include "remoteagent/ops/daemon.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::cmd {
namespace {

using testing::InstallFakeDaemon;
using testing::KillFakeDaemon;
using testing::ReadFakeDaemonRecord;
using testutil::ScopedEnv;
using testutil::TempDir;

// Exit status and captured stdout and stderr of one command run.
struct Outcome {
  int status;
  std::string out, err;
};

// restart with nothing of the OS service installed (HOME holds no unit), a
// paired device and the stand-in daemon as the program.
class RestartCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A device.json, even an empty object, makes the machine count as paired; restart needs that
    // before it spawns anything.
    dir_.Write("device/device.json", "{}");
    exe_ = InstallFakeDaemon(dir_);
  }
  void TearDown() override {
    for (pid_t pid : started_) KillFakeDaemon(pid);
  }

  Outcome Restart(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    DispatchIO io{out, err, [] { return base::Error(); }};
    // Dereferences the lookup result, so the restart command must be registered in Commands().
    const Invocation inv{*FindCommand(Commands(), "restart"), "restart", args, io};
    ::unlink(dir_.Sub("record").c_str());
    const int status = internal::RunRestartCmd(inv, exe_);
    // Runs after the command so the PID of the daemon just spawned, if any, is known to TearDown.
    Remember();
    return {status, out.str(), err.str()};
  }
  // Starts a daemon the way `remote --daemon` does.
  pid_t StartDaemon(const DaemonSettings& settings) {
    std::ostringstream out, err;
    EXPECT_EQ(spawnBackgroundDaemonWithExe(exe_, settings, out, err), 0) << err.str();
    Remember();
    return Pid();
  }
  pid_t Pid() const {
    auto state = remoteagent::ops::LoadDaemonLaunchState();
    // Yields 0 when no launch state is saved, so callers can tell that no daemon was recorded.
    return state.ok() ? static_cast<pid_t>(state->pid) : 0;
  }
  void Remember() {
    // The C++17 if-initializer keeps a missing state (PID 0) out of the kill list.
    if (pid_t pid = Pid(); pid > 0) started_.push_back(pid);
  }
  std::vector<std::string> Args() { return ReadFakeDaemonRecord(dir_.Sub("record")).args; }
  // Expected success banner: the new PID and the log path the daemon was given.
  std::string Started(pid_t pid, const std::string& log) const {
    return "Kelvor background tunnel started (PID " + std::to_string(pid) + ")\n  Log file:     " + log +
           "\n  Check status: kelvor status\n  Follow logs:  kelvor logs -f\n  Stop tunnel:  kelvor stop\n";
  }
  std::string DefaultLog() const { return dir_.Sub("device/logs/agent.log"); }

  // Members are initialized in declaration order, so dir_ must stay above every ScopedEnv that
  // calls dir_.Sub().
  TempDir dir_;
  std::string exe_;
  ScopedEnv home_{"HOME", dir_.Sub("home")};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv device_dir_{"KELVOR_DEVICE_CONFIG_DIR", dir_.Sub("device")};
  ScopedEnv server_{"KELVOR_SERVER_URL", "https://env.example"};
  ScopedEnv mcp_server_{"MCP_SERVER_URL", std::nullopt};
  ScopedEnv name_{"KELVOR_DEVICE_NAME", "Env Box"};
  ScopedEnv no_proxy_{"KELVOR_NO_PROXY", std::nullopt};
  // Tells the installed daemon program where to write the arguments it was started with; Args()
  // reads that file.
  ScopedEnv record_{testing::kFakeDaemonRecordEnv, dir_.Sub("record")};
  ScopedEnv mode_{testing::kFakeDaemonModeEnv, std::nullopt};
  std::vector<pid_t> started_;
};

// With no saved launch state, the gateway comes from KELVOR_SERVER_URL, the name from
// KELVOR_DEVICE_NAME, and the log defaults to logs/agent.log under the device directory.
TEST_F(RestartCmdTest, WithNothingRunningStartsADaemonFromTheDefaults) {
  const Outcome r = Restart({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Started(Pid(), DefaultLog()));
  const std::vector<std::string> want = {"remote",     "--_bg",      "--no-open", "--server", "https://env.example",
                                         "--log-file", DefaultLog(), "--name",    "Env Box"};
  EXPECT_EQ(Args(), want);
}

TEST_F(RestartCmdTest, RespawnsTheRecordedDaemonWithItsSavedSettings) {
  DaemonSettings saved;
  saved.server_url = "https://saved.example";
  saved.device_name = "Saved Box";
  saved.log_file = dir_.Sub("custom/agent.log");
  saved.debug = true;
  const pid_t first = StartDaemon(saved);
  ASSERT_GT(first, 0);

  Outcome r = Restart({});
  ASSERT_EQ(r.status, 0) << r.err;
  const pid_t second = Pid();
  // A different PID shows the daemon was replaced and not left running.
  EXPECT_NE(second, first);
  EXPECT_EQ(r.out, "Stopping running Kelvor tunnel (PID " + std::to_string(first) + ")...\n" +
                       Started(second, saved.log_file));
  // The saved debug flag comes back as a trailing --debug, after the name.
  std::vector<std::string> want = {"remote",     "--_bg",        "--no-open", "--server",  "https://saved.example",
                                   "--log-file", saved.log_file, "--name",    "Saved Box", "--debug"};
  EXPECT_EQ(Args(), want);
  // ReadAliveDaemonPID("") must no longer report the first PID as alive.
  EXPECT_FALSE(remoteagent::ops::ReadAliveDaemonPID("").pid == first) << "the first daemon is gone";

  // A --server given overrides the saved gateway; --no-proxy joins the
  // saved settings.
  r = Restart({"--server", "https://flag.example", "--no-proxy"});
  ASSERT_EQ(r.status, 0) << r.err;
  // --no-proxy goes after --name and before --debug.
  want = {"remote", "--_bg",     "--no-open",  "--server", "https://flag.example", "--log-file", saved.log_file,
          "--name", "Saved Box", "--no-proxy", "--debug"};
  EXPECT_EQ(Args(), want);
  // The restart saves the merged settings, so a later restart without flags keeps the flag gateway
  // and no-proxy.
  auto state = remoteagent::ops::LoadDaemonLaunchState();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->server_url, "https://flag.example");
  EXPECT_TRUE(state->no_proxy);
}

// The saved state names only a config path. The gateway comes from the session stored there, and
// the log goes to logs/agent.log beside that file. No --name is given, although KELVOR_DEVICE_NAME
// is still "Env Box".
TEST_F(RestartCmdTest, SavedSettingsWithoutAGatewayResolveItFromTheirSession) {
  // Shadows the fixture's KELVOR_SERVER_URL for this test only, so the gateway can come only from
  // the session.
  ScopedEnv server("KELVOR_SERVER_URL", std::nullopt);
  const std::string session = dir_.Sub("elsewhere/device.json");
  const remoteagent::device::PersistedConfig config{
      "dev-1", remoteagent::device::AuthContext{"https://session.example"}, std::nullopt};
  ASSERT_TRUE(remoteagent::device::WriteFileAtomic(session, remoteagent::device::EncodePersistedConfig(config)).ok());
  remoteagent::ops::DaemonLaunchState state;
  state.config_path = session;
  ASSERT_TRUE(remoteagent::ops::SaveDaemonLaunchState(&state).ok());

  const Outcome r = Restart({});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> want = {"remote",
                                         "--_bg",
                                         "--no-open",
                                         "--server",
                                         "https://session.example",
                                         "--log-file",
                                         dir_.Sub("elsewhere/logs/agent.log"),
                                         "--config",
                                         session};
  EXPECT_EQ(Args(), want);
}

TEST_F(RestartCmdTest, FailuresAndFlagErrors) {
  Outcome r = Restart({"--bogus"});
  // Status 2 marks a usage error; the unknown flag is echoed with a single dash, and the help page
  // plus the flag set goes to stdout.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flag provided but not defined: -bogus\n");
  EXPECT_EQ(r.out, ClientHelpText("restart", protocol::FullVersion()) +
                       "\nUsage of restart:\n"
                       "  -no-proxy\n    \tBypass HTTP_PROXY/HTTPS_PROXY\n"
                       "  -server string\n    \tOverride gateway URL if starting background daemon\n");

  // The "exit" mode makes the spawned daemon quit at once; restart reports status 1, with the
  // daemon's last lines of output indented under the message.
  ScopedEnv mode(testing::kFakeDaemonModeEnv, "exit");
  r = Restart({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Daemon exited early. Inspect logs with: kelvor logs -n 50\nIts last output, in "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("  fake daemon out\n  fake daemon err\n")) << r.err;

  std::ostringstream out, err;
  DispatchIO io{out, err, [] { return base::Error(); }};
  const std::vector<std::string> none;
  const Invocation inv{*FindCommand(Commands(), "restart"), "restart", none, io};
  // RunRestartCmd also takes an error in place of the executable path, and reports it without
  // spawning.
  EXPECT_EQ(internal::RunRestartCmd(inv, base::Error::New("readlink /proc/self/exe: gone")), 1);
  EXPECT_EQ(err.str(), "Cannot locate kelvor executable: readlink /proc/self/exe: gone\n");
}

}  // namespace
}  // namespace kelvor::cmd
