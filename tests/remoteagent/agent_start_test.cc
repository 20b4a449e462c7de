// Calls that come inline with their doorbell start on the tunnel's own
// thread when they can without a wait; one whose request the child's input
// cannot take at once is started from another thread instead, whole.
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

}  // namespace
}  // namespace kelvor::remoteagent::agent_testing
