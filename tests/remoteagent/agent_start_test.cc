// Calls that come inline with their doorbell start on the tunnel's own
// thread when they can without a wait; one whose request the child's input
// cannot take at once is started from another thread instead, whole.
#include <algorithm>

#include "remoteagent/agent_fixture.h"

namespace kelvor::remoteagent::agent_testing {
namespace {

TEST_F(AgentTest, ARequestLargerThanTheChildsInputStillRunsWhole) {
  StartSaved(BaseOptions());
  // Each request line is several times the pipe's 64 KiB: it can never be
  // written at once, so each start waits for the child's reading.
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed arguments" : "plain arguments");
    const std::string path = dir_.Sub(sealed ? "work/big-sealed.txt" : "work/big-plain.txt");
    std::string content;
    for (int i = 0; content.size() < (300 << 10); i++) content += "line " + std::to_string(i) + "\n";
    Value call = Obj({{"tool_name", Value("write_file")}, {"encrypt", Value(sealed)}});
    call.Set("args", Obj({{"path", Value(path)}, {"content", Value(content)}}));
    auto r = CallAndWait(call, 30s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(FakeGateway::Str(*r, "status"), "completed") << base::json::Encode(*r).substr(0, 400);
    EXPECT_FALSE(IsErrorResult(*r)) << TextOf(*r);
    EXPECT_EQ(TempDir::ReadAll(path), content);
  }
  // A small call after them still starts and answers.
  auto r = CallAndWait(Parse(R"({"tool_name":"ping"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(FakeGateway::Str(*r, "status"), "completed");
}

// Inline calls beyond the running cap queue for a place from the tunnel's
// thread; one the full call queue cannot take waits for room on a doorbell
// thread. None is lost, and no more than the cap run at once.
TEST_F(AgentTest, InlineCallsBeyondTheCapAndTheQueueAllRunInTurn) {
  Options o = BaseOptions();
  o.setup.max_running_calls = 2;
  o.setup.max_waiting_calls = 1;
  StartSaved(o);
  const std::string log = dir_.Sub("inline-overlap.log");
  const std::string gate = dir_.Sub("inline-gate");
  // Each call runs until the test opens the gate.
  const std::string command = GatedCommand(log, gate);
  const size_t mark = gw_.Mark();
  constexpr int kCalls = 5;
  for (int i = 0; i < kCalls; ++i) {
    Value call = Obj({{"call_id", Value("c-inline-" + std::to_string(i))}, {"tool_name", Value("exec_command")}});
    call.Set("args", Obj({{"command", Value(command)}}));
    call.Set("cmd", Value("new_call"));
    Cmd(call);
  }
  ASSERT_TRUE(WaitUntil([&] { return TempDir::ReadAll(log).size() >= 4; }, 10s)) << TempDir::ReadAll(log);
  dir_.WriteFile("inline-gate", "");
  auto results = gw_.WaitForCount(FakeGateway::EventIs("call_result"), kCalls, 30s, mark);
  ASSERT_EQ(results.size(), static_cast<size_t>(kCalls));
  for (const Value& r : results) EXPECT_EQ(FakeGateway::Str(r, "status"), "completed") << base::json::Encode(r);
  EXPECT_EQ(MostAtOnce(TempDir::ReadAll(log)), 2) << TempDir::ReadAll(log);
}

}  // namespace
}  // namespace kelvor::remoteagent::agent_testing
