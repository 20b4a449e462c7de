// `kelvor login` while an agent of the device directory runs: it must not
// pair, nor take the running agent's tunnel over.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "run_kelvor.h"
#include "testutil/fake_gateway.h"
#include "testutil/record_holder.h"

namespace kelvor::cmd {
namespace {

using namespace std::chrono_literals;
using testing::KelvorHome;
using testing::KelvorRun;
using testutil::FakeGateway;
using testutil::RecordHolder;

// The agent holds its agent.pid under a name that is not the program's: the
// lock alone says that it runs. With --config too: the device directory is
// the same.
TEST(LoginCmdTest, IsRefusedWhileAnAgentOfTheDeviceDirectoryRuns) {
  KelvorHome home;
  FakeGateway& gw = FakeGateway::Shared();
  ASSERT_TRUE(gw.ok()) << gw.error();
  home.dir().Write("device/agent.pid", "1\n");
  RecordHolder agent(home.dir(), home.Device("agent.pid"), "kv-agent");
  ASSERT_TRUE(agent.locked());
  home.dir().Write("device/agent.pid", std::to_string(agent.pid()) + "\n");

  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--config", home.dir().Sub("other.json")}}) {
    SCOPED_TRACE(extra.empty() ? "default" : "--config");
    const size_t mark = gw.Mark();
    std::vector<std::string> args = {"login", "--server", gw.origin(), "--no-open"};
    args.insert(args.end(), extra.begin(), extra.end());
    const KelvorRun r = home.Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: a Kelvor tunnel is running on this device (PID " + std::to_string(agent.pid()) +
                         ").\n  Run 'kelvor stop' first, then 'kelvor login' again.\n");
    gw.Command(R"({"cmd":"state"})");
    EXPECT_TRUE(gw.Find(FakeGateway::EventIs("request", {}), mark).empty()) << "login talked to the gateway";
  }
  EXPECT_FALSE(agent.Ended(0ms)) << "login stopped the agent";
  EXPECT_FALSE(home.dir().Exists("device/device.json"));
}

}  // namespace
}  // namespace kelvor::cmd
