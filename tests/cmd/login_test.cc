// `kelvor login` while an agent of the device directory runs: it must not
// pair, nor take the running agent's tunnel over.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "remoteagent/device/device_dir.h"
#include "run_kelvor.h"
#include "testutil/dead_process.h"
#include "testutil/fake_gateway.h"
#include "testutil/file_age.h"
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

// A lock on device.json left by a login that was killed, or one dated an
// hour ahead after a clock step, whose holder is gone: login breaks it,
// saves the session and only then says it is complete.
TEST(LoginCmdTest, ALockWhoseHolderIsGoneStillLeavesTheSessionSaved) {
  struct Case {
    std::string name;
    std::chrono::seconds ago;  // negative: in the future
  };
  for (const Case& c : {Case{"left by a killed login", 0s}, Case{"an hour ahead", -3600s}}) {
    SCOPED_TRACE(c.name);
    KelvorHome home;
    FakeGateway& gw = FakeGateway::Shared();
    ASSERT_TRUE(gw.ok()) << gw.error();
    gw.Command(R"({"cmd":"pairing","device_id":"dev-login-lock","polls":["approve"],"interval":1})");
    home.dir().Write("device/device.json.lock",
                     "{\"pid\":" + std::to_string(testutil::DeadPID()) + ",\"created_at\":1700000000000}");
    testutil::SetModifiedAgo(home.Device("device.json.lock"), c.ago);

    const auto start = std::chrono::steady_clock::now();
    const KelvorRun r = home.Run({"login", "--server", gw.origin(), "--no-open"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Authentication & cryptographic key pinning complete (Device ID: dev-login-lock)"),
              std::string::npos)
        << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "login waited for the dead holder's lock";
    ASSERT_TRUE(home.dir().Exists("device/device.json"));
    const KelvorRun status = home.Run({"status", "--json"});
    auto json = base::json::Parse(status.out);
    ASSERT_TRUE(json.ok()) << status.out;
    EXPECT_TRUE(json->Find("paired")->as_bool()) << status.out;
    EXPECT_EQ(json->Find("device_id")->as_string(), "dev-login-lock");
  }
}


// A login whose device keys cannot be saved (where the key file goes there
// is a directory) fails and leaves the machine unpaired: no session is
// saved and status says so. It named the gateway it waited for first.
TEST(LoginCmdTest, ALoginThatFailsLeavesTheMachineUnpaired) {
  KelvorHome home;
  FakeGateway& gw = FakeGateway::Shared();
  ASSERT_TRUE(gw.ok()) << gw.error();
  gw.Command(R"({"cmd":"pairing","device_id":"dev-login-nokeys","polls":["approve"],"interval":1})");
  auto keys = remoteagent::device::IdentityFilePath(home.Device("device.json"), "dev-login-nokeys");
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  std::filesystem::create_directories(*keys + "/in-the-way");

  const KelvorRun r = home.Run({"login", "--server", gw.origin(), "--no-open"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Contacting the gateway at " + gw.origin() + "...\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("Starting Kelvor Remote Agent"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("Login failed: initialize device cryptographic identity: ", 0), 0u) << r.err;
  EXPECT_FALSE(home.dir().Exists("device/device.json"));
  const KelvorRun status = home.Run({"status", "--json"});
  auto json = base::json::Parse(status.out);
  ASSERT_TRUE(json.ok()) << status.out;
  EXPECT_FALSE(json->Find("paired")->as_bool()) << status.out;
}

}  // namespace
}  // namespace kelvor::cmd
