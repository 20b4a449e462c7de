// `kelvor stop` run as a user runs it, against agents that are processes
// named like the program (a live agent) or like something else.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/paths.h"
#include "fake_systemctl.h"
#include "remoteagent/ops/daemon.h"
#include "run_kelvor.h"
#include "testutil/sleeper.h"

namespace kelvor::cmd {
namespace {

using namespace std::chrono_literals;
using testing::KelvorHome;
using testing::KelvorRun;
using testutil::Sleeper;

const std::string kNoDaemon = std::string(remoteagent::ops::kNoDaemonText) + "\n";

class StopCmdTest : public ::testing::Test {
 protected:
  // Records `pid` in agent.pid, as a starting agent does.
  void Record(pid_t pid) { ASSERT_TRUE(remoteagent::ops::WriteDaemonPID(PidPath(), pid).ok()); }
  std::string PidPath() const { return home_.Device("agent.pid"); }
  bool PidFileExists() const { return home_.dir().Exists("device/agent.pid"); }

  KelvorHome home_;
  const std::string program_name_ = base::paths::Base(KELVOR_BIN);
};

// At once: the agent gets no chance to shut down (and report itself
// offline), so one that would outlive a termination request ends too.
TEST_F(StopCmdTest, KillsTheRecordedAgentAtOnceAndForgetsIt) {
  Sleeper agent(home_.dir(), program_name_, /*ignore_sigterm=*/true);
  Record(agent.pid());
  const KelvorRun r = home_.Run({"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Stopped background Kelvor daemon (PID " + std::to_string(agent.pid()) + ").\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(agent.Ended(5s)) << "the agent outlived stop";
  EXPECT_FALSE(PidFileExists());

  const KelvorRun again = home_.Run({"stop", "ignored", "words"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, kNoDaemon);
}

// Nothing that agent.pid names is signalled unless it is a live agent of
// this program: another program that took the number, the number 0 (which
// kill(2) would take for the caller's whole group), text that is no number.
TEST_F(StopCmdTest, WithoutALiveAgentNothingIsSignalledAndTheRecordGoes) {
  Sleeper stranger(home_.dir());
  struct Case {
    std::string name;
    std::string record;  // agent.pid's text; empty: no file
  };
  const Case cases[] = {
      {"no record", ""},
      {"another program", std::to_string(stranger.pid()) + "\n"},
      {"zero", "0\n"},
      {"garbage", "abc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.record.empty()) home_.dir().Write("device/agent.pid", c.record);
    const KelvorRun r = home_.Run({"stop"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNoDaemon);
    EXPECT_FALSE(PidFileExists());
  }
  EXPECT_FALSE(stranger.Ended(0ms)) << "an unrelated process was killed";
}

// An installed service that runs is stopped through the service manager,
// its agent too; an installed one that does not run leaves stop to the
// recorded agent.
TEST_F(StopCmdTest, AServiceThatRunsIsStoppedThroughTheServiceManager) {
  const std::vector<std::string> env = {"PATH=" + testing::InstallFakeSystemctl(home_.dir()) + ":/usr/bin:/bin",
                                        "FAKE_SYSTEMCTL_LOG=" + home_.dir().Sub("systemctl.log")};
  home_.dir().Write("home/.config/systemd/user/kelvor.service", "[Unit]\n");
  struct Case {
    std::string name;
    bool active;
    std::string out;    // with @PID@ for the agent's PID
    std::string calls;  // systemctl's arguments, one call a line
  };
  const Case cases[] = {
      {"active", true, "Stopped Kelvor OS service.\n", "--user is-active kelvor.service\n--user stop kelvor.service\n"},
      {"inactive", false, "Stopped background Kelvor daemon (PID @PID@).\n", "--user is-active kelvor.service\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.active) home_.dir().Write("systemctl.log.active", "");
    Sleeper agent(home_.dir(), program_name_);
    Record(agent.pid());
    const KelvorRun r = home_.Run({"stop"}, env);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string want = c.out;
    if (auto at = want.find("@PID@"); at != std::string::npos) want.replace(at, 5, std::to_string(agent.pid()));
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(home_.dir().ReadFile("systemctl.log"), c.calls);
    EXPECT_TRUE(agent.Ended(5s)) << "the agent outlived stop";
    EXPECT_FALSE(PidFileExists());
    EXPECT_FALSE(home_.dir().Exists("systemctl.log.active"));
    ::unlink(home_.dir().Sub("systemctl.log").c_str());
  }
}

// stop takes no flags: help flags too are usage errors, and none stops the
// agent.
TEST_F(StopCmdTest, EveryFlagIsAUsageErrorThatStopsNothing) {
  Sleeper agent(home_.dir(), program_name_);
  Record(agent.pid());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, "Usage of stop:\n"},
      {{"--help"}, "Usage of stop:\n"},
      {{"-help"}, "Usage of stop:\n"},
      {{"-x"}, "flag provided but not defined: -x\nUsage of stop:\n"},
      {{"--force"}, "flag provided but not defined: -force\nUsage of stop:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const KelvorRun r = home_.Run([&] {
      std::vector<std::string> a = {"stop"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(agent.Ended(0ms)) << "a flag error stopped the agent";
  EXPECT_TRUE(PidFileExists());
}

}  // namespace
}  // namespace kelvor::cmd
