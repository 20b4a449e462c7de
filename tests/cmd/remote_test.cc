// The remote, login and _offline_sync commands as the built program runs
// them, with a temporary HOME (the default device directory): the offline
// child's argument and input rules and its report, the single-instance rule
// of agent.pid, the one-shot branches, and the start-up failures. The paired
// runs, calls and shutdowns are end-to-end tests (tests/e2e).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/file.h"
#include "base/procfs.h"
#include "base/spawn.h"
#include "cmd/remote.h"
#include "run_kelvor.h"
#include "testutil/fake_gateway.h"
#include "testutil/silent_gateway.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace kelvor::cmd {
namespace {

using namespace std::chrono_literals;
using testing::KelvorRun;
using testing::RunKelvor;
using testutil::FakeGateway;
using testutil::TempDir;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RemoteCmdTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const { return {"HOME=" + dir_.path(), "KELVOR_CONFIG_DIR=" + dir_.Sub("config")}; }
  std::string Device(const std::string& rel) const { return dir_.Sub(".kelvor-device/" + rel); }

  KelvorRun Run(const std::vector<std::string>& args) { return RunKelvor(KELVOR_BIN, args, Env(), 30s); }

  // `_offline_sync args...` with `input` on its standard input.
  KelvorRun OfflineSync(const std::vector<std::string>& args, const std::string& input,
                        const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> sh = {"-c", R"(printf '%s' "$KELVOR_TEST_INPUT" | exec "$0" _offline_sync "$@")",
                                   KELVOR_BIN};
    sh.insert(sh.end(), args.begin(), args.end());
    std::vector<std::string> env = Env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    env.push_back("KELVOR_TEST_INPUT=" + input);
    return RunKelvor("/bin/sh", sh, env, 30s);
  }

  // A live process of this executable (the local server waiting on its
  // input), as a recorded agent; killed at the end of the test.
  pid_t StartKelvor() {
    base::SpawnOptions o;
    o.argv = {KELVOR_BIN, "mcp"};
    o.env = base::MergeEnv(base::Environ(), Env());
    o.stdin_mode = base::StdioMode::kPipe;
    o.stdout_mode = base::StdioMode::kNull;
    o.stderr_mode = base::StdioMode::kNull;
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p.ok()) return -1;
    live_.push_back(std::move(*p));
    return live_.back()->pid();
  }
  bool Running(size_t i) { return !live_[i]->TryWait().has_value(); }

  void RecordAgent(pid_t pid) { dir_.Write(".kelvor-device/agent.pid", std::to_string(pid) + "\n"); }

  void TearDown() override {
    for (auto& p : live_) {
      (void)p->SignalGroup(SIGKILL);
      p->Wait();
    }
  }

  TempDir dir_;
  std::vector<std::unique_ptr<base::Process>> live_;
};

TEST_F(RemoteCmdTest, OfflineSyncWithoutItsArgumentsOrTokenFailsSilently) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"no arguments", {}, "access\nrefresh\n"},
      {"origin only", {"http://127.0.0.1:9"}, "access\nrefresh\n"},
      {"no input", {"http://127.0.0.1:9", "dev-1"}, ""},
      {"empty access line", {"http://127.0.0.1:9", "dev-1"}, "\nrefresh\n"},
  };
  for (const Case& c : cases) {
    KelvorRun r = OfflineSync(c.args, c.input);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out + r.err, "") << c.name;
  }
}

TEST_F(RemoteCmdTest, OfflineSyncReportsTheDeviceOfflineWithTheTokensFromItsInput) {
  FakeGateway& gw = FakeGateway::Shared();
  ASSERT_TRUE(gw.ok()) << gw.error();

  size_t since = gw.Mark();
  KelvorRun ok = OfflineSync({gw.origin(), "dev-7", ""}, "access-7\nrefresh-7\n");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out + ok.err, "");
  auto req = gw.WaitFor(FakeGateway::RequestTo("device-status"), 5s, since);
  ASSERT_TRUE(req);
  EXPECT_EQ(FakeGateway::Str(*req, "bearer"), "access-7");
  EXPECT_TRUE(
      gw.WaitFor(FakeGateway::EventIs("device_status", {{"device_id", "dev-7"}, {"status", "offline"}}), 5s, since));

  // A report the gateway refuses, and an origin no token may be sent to.
  gw.Command(R"({"cmd":"queue","endpoint":"device-status","status":500,"body":{"error":"down"},"times":-1})");
  KelvorRun refused = OfflineSync({gw.origin(), "dev-7"}, "access-7\n\n");
  EXPECT_EQ(refused.code, 4);
  EXPECT_EQ(refused.err.rfind("offline sync failed: ", 0), 0u) << refused.err;
  KelvorRun plain_http = OfflineSync({"http://gateway.invalid", "dev-7"}, "access-7\n");
  EXPECT_EQ(plain_http.code, 4);
  EXPECT_EQ(plain_http.err.rfind("offline sync failed: ", 0), 0u) << plain_http.err;
}

// A token the gateway rotated during the report that cannot be saved (where
// device.json should be there is a directory) is told: on the child's error
// output, and in the agent log its environment names.
TEST_F(RemoteCmdTest, OfflineSyncTellsARotatedSessionItCouldNotSave) {
  FakeGateway& gw = FakeGateway::Shared();
  ASSERT_TRUE(gw.ok()) << gw.error();
  gw.Command(R"({"cmd":"config","rotate_refresh":true})");
  gw.Command(R"({"cmd":"tokens","reject_access":["access-lost"]})");
  const std::string session = dir_.Sub("dev/device.json");
  std::filesystem::create_directories(session + "/in-the-way");
  const std::string log = dir_.Sub("dev/logs/agent.log");
  KelvorRun r = OfflineSync({gw.origin(), "dev-lost", session}, "access-lost\nrefresh-lost\n",
                            {"KELVOR_AGENT_LOG=" + log});
  EXPECT_EQ(r.code, 0) << r.err;  // the report itself went through with the new token
  const std::string told = "the gateway issued new tokens for this session and saving them to " + session + " failed (";
  EXPECT_EQ(r.err.rfind("offline sync: " + told, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("the saved session may be lost"), std::string::npos) << r.err;
  const std::string logged = ReadAll(log);
  EXPECT_NE(logged.find("[WARN ] [pid="), std::string::npos) << logged;
  EXPECT_NE(logged.find("] Offline report: " + told), std::string::npos) << logged;
}

TEST_F(RemoteCmdTest, ARecordedAgentRefusesASecondForegroundStart) {
  const pid_t other = StartKelvor();
  ASSERT_GT(other, 0);
  RecordAgent(other);

  KelvorRun r = Run({"remote", "--server", "https://gw.invalid"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: another Kelvor tunnel is already running (PID " + std::to_string(other) +
                       ").\n  Run 'kelvor stop' first, inspect with 'kelvor status' / 'kelvor logs -f', or pass "
                       "'--force' to take over.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Running(0));

  // Another device directory is not ruled by agent.pid: the start goes on
  // (to the refused gateway address) and leaves the record alone.
  KelvorRun other_dir = Run({"remote", "--config", dir_.Sub("other/device.json"), "--server", "ftp://gw.invalid"});
  EXPECT_EQ(other_dir.code, 1);
  EXPECT_NE(other_dir.err.find("Configuration error: "), std::string::npos) << other_dir.err;
  EXPECT_EQ(ReadAll(Device("agent.pid")), std::to_string(other) + "\n");

  // --force stops the recorded agent first.
  KelvorRun forced = Run({"remote", "--force", "--server", "ftp://gw.invalid"});
  EXPECT_EQ(forced.code, 1);
  EXPECT_EQ(
      forced.err.rfind("Stopping existing Kelvor tunnel (PID " + std::to_string(other) + ") due to --force...\n", 0),
      0u)
      << forced.err;
  // Killed at once; the signal may take a moment to land.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !Running(0); }, 5s));
  // It wrote its own PID and took it away again on its way out.
  EXPECT_FALSE(Exists(Device("agent.pid")));
}

TEST_F(RemoteCmdTest, ADeadRecordIsNoAgentAndTheBannerShowsOnlyInTheForeground) {
  RecordAgent(999999);
  KelvorRun r = Run({"remote", "--server", "ftp://gw.invalid"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, RemoteBanner());
  EXPECT_EQ(r.err.rfind("Configuration error: ", 0), 0u) << r.err;
  EXPECT_FALSE(Exists(Device("agent.pid")));

  KelvorRun bg = Run({"remote", "--_bg", "--server", "ftp://gw.invalid"});
  EXPECT_EQ(bg.code, 1);
  EXPECT_EQ(bg.out, "");
  EXPECT_FALSE(Exists(Device("agent.pid")));
}

TEST_F(RemoteCmdTest, LogoutWinsOverTheOtherBranches) {
  // Nothing saved: the logout has nothing to revoke and says so; no daemon
  // is spawned and no report written.
  KelvorRun r = Run({"remote", "--logout", "--daemon", "--report", "--server", "https://gw.invalid"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Nothing to revoke: this computer is not paired (no " + Device("device.json") + ").\n");
  EXPECT_FALSE(Exists(Device("agent.pid")));
  EXPECT_FALSE(Exists(Device("daemon.json")));
}

TEST_F(RemoteCmdTest, ReportWritesTheBundleWithoutSigningIn) {
  FakeGateway& gw = FakeGateway::Shared();
  ASSERT_TRUE(gw.ok()) << gw.error();
  const std::string zip = dir_.Sub("bundle.zip");
  KelvorRun r = Run({"remote", "--report", "--report-out", zip, "--server", gw.origin()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Diagnostics report written to: " + zip + "\n  Server: " + gw.origin() + " | RTT: ", 0), 0u)
      << r.out;
  EXPECT_TRUE(Exists(zip));
  EXPECT_TRUE(gw.WaitFor(FakeGateway::RequestTo("mcp-info"), 5s));
  EXPECT_TRUE(gw.Find(FakeGateway::EventIs("pairing_started")).empty());
  EXPECT_FALSE(Exists(Device("device.json")));
}

TEST_F(RemoteCmdTest, FlagErrorsAndStartFailures) {
  EXPECT_EQ(Run({"remote", "--no-such-flag"}).code, 2);
  EXPECT_EQ(Run({"login", "--no-such-flag"}).code, 2);
  EXPECT_EQ(Run({"logout", "--no-such-flag"}).code, 2);

  KelvorRun bad = Run({"login", "--server", "ftp://gw.invalid", "--no-open"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err.rfind("Configuration error: ", 0), 0u) << bad.err;

  // A refused pairing: the start-up fails and the child server is stopped.
  FakeGateway& gw = FakeGateway::Shared();
  ASSERT_TRUE(gw.ok()) << gw.error();
  gw.Command(R"({"cmd":"pairing","polls":["deny"],"interval":1})");
  KelvorRun denied = Run({"login", "--server", gw.origin(), "--no-open"});
  EXPECT_EQ(denied.code, 1);
  EXPECT_NE(denied.err.find("Login failed: The user denied the pairing"), std::string::npos) << denied.err;
  EXPECT_FALSE(Exists(Device("device.json")));
  EXPECT_FALSE(Exists(Device("agent.pid")));
}


// Whether `pid` is a process that runs (not gone, not a zombie).
bool ProcessRuns(pid_t pid) {
  auto st = base::ReadProcStat(pid);
  return st.ok() && st->state != 'Z' && st->state != 'X';
}

// Starts at the same instant, foreground and --daemon together: exactly one
// agent runs the device directory, every other start is refused, and `stop`
// reports success only once no agent is left.
TEST_F(RemoteCmdTest, StartsAtTheSameInstantLeaveOneAgentAndStopLeavesNone) {
  testutil::SilentGateway gw;  // an agent waits on it, alive, for as long as a trial lasts
  dir_.Write(".kelvor-device/device.json", "{}");  // what --daemon asks for; not a session
  std::vector<std::string> env = base::MergeEnv(testing::IsolatedEnviron(), Env());
  env = base::MergeEnv(env, {"KELVOR_NO_PROXY=1"});
  constexpr int kTrials = 8;
  constexpr int kStarts = 5;  // the last one with --daemon
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string gate = dir_.Sub("gate-" + std::to_string(trial));
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Opened for both ends: the starts' reads wait until the lines come.
    base::UniqueFd gate_fd(::open(gate.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(gate_fd.ok());
    std::vector<std::unique_ptr<base::Process>> starts;
    std::vector<std::string> outputs;
    pid_t daemon = 0;
    // On every way out of the trial, a failed check too.
    base::Defer end_all([&] {
      for (auto& p : starts) {
        (void)p->SignalGroup(SIGKILL);
        p->Wait();
      }
      if (daemon != 0 && ProcessRuns(daemon)) ::kill(daemon, SIGKILL);  // started by this test's spawner
    });
    for (int i = 0; i < kStarts; ++i) {
      outputs.push_back(dir_.Sub("out-" + std::to_string(trial) + "-" + std::to_string(i)));
      base::SpawnOptions o;
      o.argv = {"/bin/sh", "-c", R"(read _ < "$1"; out=$2; shift 2; exec "$@" > "$out" 2>&1)", "sh", gate,
                outputs.back(), KELVOR_BIN, "remote", "--server", gw.origin(), "--no-open"};
      if (i == kStarts - 1) o.argv.push_back("--daemon");
      o.env = env;
      o.stdin_mode = base::StdioMode::kNull;
      o.stdout_mode = base::StdioMode::kNull;
      o.stderr_mode = base::StdioMode::kNull;
      o.new_session = true;
      auto p = base::Process::Spawn(o);
      ASSERT_TRUE(p.ok()) << p.error().text();
      starts.push_back(std::move(*p));
    }
    ASSERT_EQ(::write(gate_fd.get(), std::string(kStarts, '\n').data(), kStarts), kStarts);

    // The daemon's spawner says which daemon it started, if any.
    base::Process& spawner = *starts.back();
    ASSERT_TRUE(testutil::WaitUntil([&] { return spawner.TryWait().has_value(); }, 20s));
    const std::string said = ReadAll(outputs.back());
    if (const size_t at = said.find("Kelvor background tunnel started (PID "); at != std::string::npos) {
      daemon = std::stoi(said.substr(at + 38));
    } else {
      EXPECT_NE(said.find("Kelvor daemon is already running (PID "), std::string::npos) << said;
    }
    std::vector<base::Process*> foreground;
    for (int i = 0; i + 1 < kStarts; ++i) foreground.push_back(starts[i].get());
    const auto running = [&] {
      std::vector<pid_t> alive;
      for (base::Process* p : foreground) {
        if (!p->TryWait().has_value()) alive.push_back(p->pid());
      }
      if (daemon != 0 && ProcessRuns(daemon)) alive.push_back(daemon);
      return alive;
    };
    // The refused starts end at once; the one agent waits on the gateway.
    testutil::WaitUntil([&] { return running().size() <= 1; }, 8s);
    const std::vector<pid_t> agents = running();
    ASSERT_EQ(agents.size(), 1u) << "agents running at once: " << agents.size();
    for (int i = 0; i + 1 < kStarts; ++i) {
      if (starts[i]->pid() == agents[0]) continue;
      const std::string refused = ReadAll(outputs[i]);
      EXPECT_EQ(refused, "Error: another Kelvor tunnel is already running (PID " + std::to_string(agents[0]) +
                             ").\n  Run 'kelvor stop' first, inspect with 'kelvor status' / 'kelvor logs -f', or "
                             "pass '--force' to take over.\n");
    }

    const KelvorRun stop = Run({"stop"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "Stopped background Kelvor daemon (PID " + std::to_string(agents[0]) + ").\n");
    EXPECT_TRUE(running().empty()) << "stop reported success with an agent alive";
  }
}

}  // namespace
}  // namespace kelvor::cmd
