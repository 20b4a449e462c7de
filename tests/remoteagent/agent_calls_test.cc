// The Agent's remote calls on the real child (sealed arguments and results,
// built-in tools, errors answered, duplicates, cancellations), the cloud
// policy relay and the recovery after the child is lost.
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "remoteagent/agent_fixture.h"
#include "supervisor/node_child.h"

namespace kelvor::remoteagent::agent_testing {
namespace {

TEST_F(AgentTest, RunsSealedCallsOnTheChildAndAnswersEveryFailure) {
  StartSaved(BaseOptions());
  const std::string note = dir_.Write("work/note.txt", "the sealed note\n");

  {
    Value call = Obj({{"tool_name", Value("read_file")}, {"encrypt", Value(true)}});
    call.Set("args", Obj({{"path", Value(note)}}));
    call.Set("metadata", Obj({{"origin_instance", Value("inst-7")}}));
    auto r = CallAndWait(call);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(FakeGateway::Str(*r, "status"), "completed");
    EXPECT_EQ(FakeGateway::Str(*r, "via"), "ws");
    EXPECT_EQ(FakeGateway::Str(*r, "origin_instance"), "inst-7");
    ASSERT_TRUE(r->Find("opened")->Find("ok")->as_bool()) << base::json::Encode(*r);
    EXPECT_EQ(r->Find("result"), nullptr) << "a plain result left the device";
    EXPECT_NE(TextOf(*r).find("the sealed note"), std::string::npos) << TextOf(*r);
  }
  {
    Value call = Obj({{"tool_name", Value("exec_command")}});
    call.Set("args", Obj({{"command", Value("echo remote-$((40+2))")}}));
    auto r = CallAndWait(call);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(FakeGateway::Str(*r, "status"), "completed");
    EXPECT_NE(TextOf(*r).find("remote-42"), std::string::npos) << TextOf(*r);
  }
  {
    auto r = CallAndWait(Parse(R"({"tool_name":"ping"})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::regex_match(TextOf(*r), std::regex(R"(pong \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << TextOf(*r);
  }

  // Failures are answered, never dropped.
  Value sealed_text = Cmd(Obj({{"cmd", Value("seal")},
                               {"aad", Value(std::string("args:c-notjson:") + kDeviceId + ":read_file")},
                               {"plaintext", Value("this is not JSON")}}));
  struct Case {
    std::string name;
    Value call;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"unknown tool", Parse(R"({"tool_name":"no_such_tool"})"), "unknown tool: no_such_tool"},
      {"sealed arguments that do not open",
       Parse(R"({"tool_name":"read_file","encrypted_args":"enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"),
       "argument decryption failed: "},
      {"sealed arguments that are not JSON",
       Obj({{"call_id", Value("c-notjson")},
            {"tool_name", Value("read_file")},
            {"encrypted_args", Value(FakeGateway::Str(sealed_text, "envelope"))}}),
       "invalid tool arguments: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CallAndWait(c.call);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(FakeGateway::Str(*r, "status"), "failed");
    EXPECT_EQ(FakeGateway::Str(*r, "error_message").rfind(c.error_prefix, 0), 0u)
        << FakeGateway::Str(*r, "error_message");
  }
}

TEST_F(AgentTest, ADuplicateDoorbellRunsTheCallOnce) {
  StartSaved(BaseOptions());
  const std::string file = dir_.Sub("runs.txt");
  Value call = Obj({{"call_id", Value("c-dup")}, {"tool_name", Value("exec_command")}});
  call.Set("args", Obj({{"command", Value("echo run >> '" + file + "'")}}));
  const size_t mark = gw_.Mark();
  ASSERT_TRUE(CallAndWait(call).has_value());
  gw_.Command(R"({"cmd":"ring","call_id":"c-dup"})");
  gw_.Command(R"({"cmd":"ring","call_id":"c-dup"})");
  ASSERT_TRUE(CallAndWait(Parse(R"({"tool_name":"ping"})")).has_value());
  gw_.Command(R"({"cmd":"sleep","ms":0})");
  EXPECT_EQ(gw_.Find(FakeGateway::EventIs("call_result", {{"call_id", "c-dup"}}), mark).size(), 1u);
  EXPECT_EQ(TempDir::ReadAll(file), "run\n");
}

// Calls run at most the agent's cap at once; the others wait their turn
// and are all answered.
TEST_F(AgentTest, CallsBeyondTheCapWaitTheirTurn) {
  Options o = BaseOptions();
  o.setup.max_running_calls = 2;
  StartSaved(o);
  const std::string log = dir_.Sub("overlap.log");
  const std::string gate = dir_.Sub("gate");
  // Each call runs until the test opens the gate.
  const std::string command = GatedCommand(log, gate);
  const auto started = [&] {
    const std::string text = TempDir::ReadAll(log);
    return std::count(text.begin(), text.end(), 's');
  };
  const size_t mark = gw_.Mark();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    Value call = Obj({{"call_id", Value("c-cap-" + std::to_string(i))}, {"tool_name", Value("exec_command")}});
    call.Set("args", Obj({{"command", Value(command)}}));
    call.Set("cmd", Value("new_call"));
    call.Set("inline", Value(false));  // claimed, so that the gateway sees each reach the agent
    ids.push_back(FakeGateway::Str(*Cmd(call).Find("call"), "id"));
  }
  // Two calls run and the agent has claimed all five: a third that started
  // beside them would show within a moment.
  ASSERT_TRUE(WaitUntil([&] { return started() >= 2; }, 10s)) << TempDir::ReadAll(log);
  ASSERT_EQ(
      gw_.WaitForCount(FakeGateway::EventIs("response", {{"endpoint", "call-claim"}}), ids.size(), 10s, mark).size(),
      ids.size());
  EXPECT_FALSE(WaitUntil([&] { return started() > 2; }, 100ms)) << TempDir::ReadAll(log);
  dir_.WriteFile("gate", "");
  auto results = gw_.WaitForCount(FakeGateway::EventIs("call_result"), ids.size(), 30s, mark);
  ASSERT_EQ(results.size(), ids.size());
  for (const Value& r : results) EXPECT_EQ(FakeGateway::Str(r, "status"), "completed") << base::json::Encode(r);
  EXPECT_EQ(MostAtOnce(TempDir::ReadAll(log)), 2) << TempDir::ReadAll(log);
}

TEST_F(AgentTest, ACancellationBeforeTheCallAnswersItWithoutRunningIt) {
  StartSaved(BaseOptions());
  struct Case {
    std::string id, reason, error;
  };
  for (const Case& c : {Case{"c-pre-1", "  user stopped it \n", "cancelled: user stopped it"},
                        Case{"c-pre-2", "", "cancelled by caller"}}) {
    SCOPED_TRACE(c.id);
    const std::string marker = dir_.Sub(c.id);
    Value add = Obj({{"cmd", Value("add_call")}, {"call_id", Value(c.id)}, {"tool_name", Value("exec_command")}});
    add.Set("args", Obj({{"command", Value("touch '" + marker + "'")}}));
    Cmd(add);
    Value cancel = Obj({{"cmd", Value("cancel_call")}, {"call_id", Value(c.id)}});
    if (!c.reason.empty()) cancel.Set("reason", Value(c.reason));
    Cmd(cancel);
    // The cancellation has been taken once a later call is answered.
    ASSERT_TRUE(CallAndWait(Parse(R"({"tool_name":"ping"})")).has_value());
    const size_t mark = gw_.Mark();
    Cmd(Obj({{"cmd", Value("ring")}, {"call_id", Value(c.id)}}));
    auto r = gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", c.id}}), 10s, mark);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(FakeGateway::Str(*r, "status"), "failed");
    EXPECT_EQ(FakeGateway::Str(*r, "error_message"), c.error);
    EXPECT_FALSE(dir_.Exists(c.id));
    EXPECT_TRUE(WaitForLog("Skipping pre-cancelled call id=" + c.id));
  }

  // Sent right before its call's doorbell and read with it: the two are
  // taken in order, so the call is answered as cancelled and never runs.
  const std::string id = "c-pre-3";
  Value add = Obj({{"cmd", Value("new_call")},
                   {"call_id", Value(id)},
                   {"tool_name", Value("exec_command")},
                   {"send", Value(false)}});
  add.Set("args", Obj({{"command", Value("touch '" + dir_.Sub(id) + "'")}}));
  const Value made = Cmd(add);
  ASSERT_NE(made.Find("doorbell"), nullptr) << base::json::Encode(made);
  const size_t mark = gw_.Mark();
  gw_.Command(fmt::format(
      R"({{"cmd":"ws_send","frames":[{{"type":"cancel_call","payload":{{"call_id":"{}","device_id":"{}","reason":"too late"}}}},{{"type":"new_call","payload":{}}}]}})",
      id, kDeviceId, base::json::Encode(*made.Find("doorbell"))));
  auto r = gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", id}}), 10s, mark);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(FakeGateway::Str(*r, "status"), "failed");
  EXPECT_EQ(FakeGateway::Str(*r, "error_message"), "cancelled: too late");
  // A call that ran would have touched it long before its answer.
  EXPECT_FALSE(dir_.Exists(id));
}

// A call still running when the gateway offers it again, after more newer
// calls than the duplicate window remembers (a doorbell rung again, or a
// gateway that queued it anew and has it claimed again), joins the run
// under way: the command runs once, and a cancellation ends that one run
// and is the call's only answer.
TEST_F(AgentTest, ARunningCallOfferedAgainPastTheWindowRunsOnce) {
  StartSaved(BaseOptions());
  struct Case {
    std::string id;
    bool inline_again;  // the offer carries the call; else it is claimed
  };
  int n = 0;
  for (const Case& c : {Case{"c-long-rung", true}, Case{"c-long-claimed", false}}) {
    SCOPED_TRACE(c.id);
    const std::string log = dir_.Sub(c.id + ".log");
    const std::string sleep_arg = "20." + std::to_string(++n) + std::to_string(::getpid());
    Value call = Obj({{"cmd", Value("new_call")}, {"call_id", Value(c.id)}, {"tool_name", Value("exec_command")}});
    call.Set("args", Obj({{"command", Value("echo s >> '" + log + "'; sleep " + sleep_arg)},
                          {"timeout_ms", Value(int64_t{60000})}}));
    const size_t mark = gw_.Mark();
    Cmd(call);
    ASSERT_TRUE(WaitUntil([&] { return AnyProcessWith("sleep " + sleep_arg); }, 10s));

    for (size_t i = 0; i < kSeenCallWindow + 20; ++i) {
      ASSERT_TRUE(CallAndWait(Parse(R"({"tool_name":"ping"})")).has_value()) << i;
    }
    const size_t offered = gw_.Mark();
    Cmd(Obj({{"cmd", Value("ring")}, {"call_id", Value(c.id)}, {"inline", Value(c.inline_again)}}));
    if (!c.inline_again) {
      ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("response", {{"endpoint", "call-claim"}}), 10s, offered));
    }
    // Taken after the offer: an inline one on the same thread, a claimed
    // one after its claim, run and delivery.
    Value ping = Parse(R"({"tool_name":"ping"})");
    ping.Set("inline", Value(c.inline_again));
    ASSERT_TRUE(CallAndWait(ping).has_value());

    gw_.Command(fmt::format(R"({{"cmd":"cancel_call","call_id":"{}","reason":"enough"}})", c.id));
    auto r = gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", c.id}}), 10s, mark);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(FakeGateway::Str(*r, "status"), "failed");
    EXPECT_EQ(FakeGateway::Str(*r, "error_message"), "cancelled by caller");
    // The one run has ended; a second one would sleep on.
    EXPECT_TRUE(WaitUntil([&] { return !AnyProcessWith("sleep " + sleep_arg); }, 5s));
    EXPECT_EQ(TempDir::ReadAll(log), "s\n");
    ASSERT_TRUE(CallAndWait(Parse(R"({"tool_name":"ping"})")).has_value());
    gw_.Command(R"({"cmd":"sleep","ms":0})");
    EXPECT_EQ(gw_.Find(FakeGateway::EventIs("call_result", {{"call_id", c.id}}), mark).size(), 1u);
  }
}

// A gateway that takes no result (result frames unacknowledged, every
// result post refused) overflows the kept results; offered again once it
// takes them, the calls whose results were dropped are answered as lost,
// even past the seen-id window, and none runs a second time.
TEST_F(AgentTest, ACallWhoseKeptResultWasDroppedIsAnsweredAsLostAndNeverRunsAgain) {
  constexpr size_t kKept = 4;
  constexpr int kCommands = 6;
  Options o = BaseOptions();
  o.setup.channel_limits.kept_results = kKept;
  StartSaved(o);
  gw_.Command(R"({"cmd":"config","ws_ack":"hold"})");
  gw_.Command(R"({"cmd":"queue","endpoint":"call-result","status":500,"times":-1})");
  const std::string runs = dir_.Sub("runs.log");
  const size_t mark = gw_.Mark();
  std::vector<std::string> ids;
  for (int i = 0; i < kCommands; ++i) {
    ids.push_back("c-lost-" + std::to_string(i));
    Value call =
        Obj({{"cmd", Value("new_call")}, {"call_id", Value(ids.back())}, {"tool_name", Value("exec_command")}});
    call.Set("args", Obj({{"command", Value("echo " + ids.back() + " >> '" + runs + "'")}}));
    Cmd(call);
  }
  for (const std::string& id : ids) {
    ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", id}}), 15s, mark)) << id;
  }
  // Newer calls push the first ones out of the seen-id window, and their
  // results out of the kept ones.
  const size_t pings = gw_.Mark();
  for (size_t i = 0; i < kSeenCallWindow; ++i) Cmd(Parse(R"({"cmd":"new_call","tool_name":"ping"})"));
  ASSERT_EQ(gw_.WaitForCount(FakeGateway::EventIs("call_result"), kSeenCallWindow, 30s, pings).size(), kSeenCallWindow);
  for (const std::string& id : ids) {
    EXPECT_TRUE(WaitForLog("Result of call " + id + " dropped before the gateway stored it", 30s)) << id;
  }

  // The gateway takes results again and offers the first calls once more.
  gw_.Command(R"({"cmd":"config","ws_ack":"ok"})");
  gw_.Command(R"({"cmd":"clear_queue","endpoint":"call-result"})");
  const size_t offered = gw_.Mark();
  for (const std::string& id : ids) Cmd(Obj({{"cmd", Value("ring")}, {"call_id", Value(id)}}));
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto r = gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", id}}), 15s, offered);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(FakeGateway::Str(*r, "status"), "failed");
    EXPECT_EQ(FakeGateway::Str(*r, "error_message"),
              "result lost: the call ran on this device, but its result was dropped before the gateway stored it; "
              "it is not run again");
  }
  ASSERT_TRUE(CallAndWait(Parse(R"({"tool_name":"ping"})")).has_value());
  std::string ran = TempDir::ReadAll(runs);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = ran.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(ran.substr(at, nl - at));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, ids) << ran;
  EXPECT_TRUE(WaitForLog("Call c-lost-0 offered again after its result was dropped unstored"));
}

// A call cancelled while every running place is taken never runs, and is
// answered at once, not when a place comes free.
TEST_F(AgentTest, ACallCancelledWhileItWaitsForAPlaceIsAnsweredAtOnce) {
  Options o = BaseOptions();
  o.setup.max_running_calls = 1;
  StartSaved(o);
  const std::string log = dir_.Sub("busy.log");
  const std::string gate = dir_.Sub("gate");
  Value busy = Obj({{"cmd", Value("new_call")}, {"call_id", Value("c-busy")}, {"tool_name", Value("exec_command")}});
  busy.Set("args", Obj({{"command", Value(GatedCommand(log, gate))}}));
  const size_t mark = gw_.Mark();
  Cmd(busy);
  ASSERT_TRUE(WaitUntil([&] { return TempDir::ReadAll(log) == "s\n"; }, 10s)) << TempDir::ReadAll(log);

  // Inline, so that it is queued before the cancellation is read.
  const std::string marker = dir_.Sub("waited");
  Value waiting =
      Obj({{"cmd", Value("new_call")}, {"call_id", Value("c-waiting")}, {"tool_name", Value("exec_command")}});
  waiting.Set("args", Obj({{"command", Value("touch '" + marker + "'")}}));
  Cmd(waiting);
  gw_.Command(R"({"cmd":"cancel_call","call_id":"c-waiting","reason":" not needed "})");
  auto r = gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", "c-waiting"}}), 5s, mark);
  ASSERT_TRUE(r.has_value());
  // Answered while the running call still held the only place.
  EXPECT_EQ(TempDir::ReadAll(log), "s\n");
  EXPECT_EQ(FakeGateway::Str(*r, "status"), "failed");
  EXPECT_EQ(FakeGateway::Str(*r, "error_message"), "cancelled: not needed");

  dir_.WriteFile("gate", "");
  auto done = gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", "c-busy"}}), 15s, mark);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(FakeGateway::Str(*done, "status"), "completed");
  // Queued behind the cancelled call: answered once that has had its turn.
  ASSERT_TRUE(CallAndWait(Parse(R"({"tool_name":"ping"})")).has_value());
  gw_.Command(R"({"cmd":"sleep","ms":0})");
  EXPECT_EQ(gw_.Find(FakeGateway::EventIs("call_result", {{"call_id", "c-waiting"}}), mark).size(), 1u);
  EXPECT_FALSE(dir_.Exists("waited"));
}

TEST_F(AgentTest, ACancellationDuringTheCallStopsItOnTheChild) {
  StartSaved(BaseOptions());
  const std::string sleep_arg = "5." + std::to_string(::getpid());
  Value call = Obj({{"call_id", Value("c-sleep")}, {"tool_name", Value("exec_command")}});
  call.Set("args", Obj({{"command", Value("sleep " + sleep_arg)}}));
  call.Set("cmd", Value("new_call"));
  const size_t mark = gw_.Mark();
  Cmd(call);
  ASSERT_TRUE(WaitUntil([&] { return AnyProcessWith("sleep " + sleep_arg); }, 10s));
  const auto cancelled = std::chrono::steady_clock::now();
  gw_.Command(R"({"cmd":"cancel_call","call_id":"c-sleep","reason":"enough"})");
  auto r = gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", "c-sleep"}}), 10s, mark);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 4s);
  EXPECT_EQ(FakeGateway::Str(*r, "status"), "failed");
  EXPECT_EQ(FakeGateway::Str(*r, "error_message"), "cancelled by caller");
  EXPECT_TRUE(WaitForLog("Cancelling in-flight call id=c-sleep reason=\"enough\""));
  EXPECT_TRUE(WaitUntil([&] { return !AnyProcessWith("sleep " + sleep_arg); }, 5s));
  const std::string log = Log();
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find("cancelled by caller"), std::string::npos) << log;
}

// The cloud policy reaches the child's guardrails and is acknowledged; after
// the child is lost it is pushed again, even over a configuration file that
// no longer holds it.
TEST_F(AgentTest, ACloudPolicyIsAppliedAcknowledgedAndPushedAgainAfterARestart) {
  StartSaved(BaseOptions());
  Value blocked_call = Obj({{"tool_name", Value("exec_command")}});
  blocked_call.Set("args", Obj({{"command", Value("blocked-by-cloud now")}}));
  auto blocked = [&] {
    auto r = CallAndWait(blocked_call);
    return r && IsErrorResult(*r) && TextOf(*r).find("command blocked by safety guardrail") != std::string::npos;
  };

  const size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"policy_sync","device_id":"dev-agent-1","version":1,"policy_mode":"cloud",
                  "policy":{"blocked_commands":["blocked-by-cloud"]}})");
  auto ack = gw_.WaitFor(FakeGateway::EventIs("policy_ack"), 10s, mark);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(FakeGateway::Num(*ack, "version"), 1);
  EXPECT_TRUE(WaitForLog("Policy v1 synced (mode=cloud · access=full · dirs=0 · blocked_cmds=1)"));
  EXPECT_TRUE(blocked());

  gw_.Command(R"({"cmd":"policy_sync"})");
  EXPECT_TRUE(WaitForLog("Cloud policy v1 unchanged (mode=cloud access=full dirs=0 blocked_cmds=1)"));

  dir_.WriteFile("config/config.json", R"({"blockedCommands":[]})");
  auto children = ChildrenRunning(KELVOR_BIN);
  ASSERT_EQ(children.size(), 1u);
  const size_t lost = gw_.Mark();
  ASSERT_EQ(::kill(children.front(), SIGKILL), 0);
  EXPECT_TRUE(WaitForLog("Local MCP child disconnected ("));
  EXPECT_TRUE(WaitForLog("Local MCP server restarted and verified; device is back online"));
  EXPECT_NE(err_.str().find("marking device offline and recovering...\n"), std::string::npos) << err_.str();
  EXPECT_NE(out_.str().find("Local MCP server restarted and verified; device is back online.\n"), std::string::npos);
  EXPECT_TRUE(gw_.WaitFor(FakeGateway::EventIs("device_status", {{"status", "offline"}}), 10s, lost));
  EXPECT_TRUE(gw_.WaitFor(FakeGateway::EventIs("device_status", {{"status", "online"}}), 10s, lost));
  EXPECT_TRUE(blocked());
}

// A child that refuses the policy: the version is not acknowledged, the
// policy is kept and pushed again to the next child, and the push carries
// the policy-sync flag that no gateway call can carry.
TEST_F(AgentTest, ARefusedPolicyIsNotAcknowledgedButPushedToTheNextChild) {
  testutil::ChildLog child_log(dir_);
  Options o = BaseOptions();
  o.ChildCommand = "node";
  o.ChildArgs = testutil::ChildArgs({"--log", child_log.path()});
  StartSaved(o);

  const size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"policy_sync","device_id":"dev-agent-1","version":3,"policy":{"access_mode":"read_only"}})");
  EXPECT_TRUE(WaitForLog("Failed to apply cloud policy v3: unknown tool: set_config_value"));
  // (The sync of the tunnel's readiness may push it too.)
  auto pushes = child_log.WaitFor("tools/call");
  ASSERT_FALSE(pushes.empty());
  const Value& params = *pushes[0].Find("params");
  EXPECT_EQ(base::json::Encode(*params.Find("_meta")), R"({"cloud_policy_sync":true,"remote":true})");
  EXPECT_EQ(FakeGateway::Str(*params.Find("arguments"), "key"), "__cloud_policy__");
  EXPECT_EQ(FakeGateway::Str(*params.Find("arguments")->Find("value"), "access_mode"), "read_only");

  // A gateway call's own cloud_policy_sync never reaches the child.
  Value echo = Obj({{"tool_name", Value("echo")}});
  echo.Set("metadata", Obj({{"cloud_policy_sync", Value(true)}, {"origin_instance", Value("i-1")}}));
  auto r = CallAndWait(echo);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(base::json::Encode(*ResultOf(*r).Find("structuredContent")->Find("meta")),
            R"({"origin_instance":"i-1","remote":true})");

  auto exited = CallAndWait(Parse(R"({"tool_name":"exit"})"));
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(FakeGateway::Str(*exited, "status"), "failed");
  EXPECT_TRUE(WaitForLog("device is back online"));
  // The new child gets the push after the call that ended the old one.
  auto names = [&] {
    std::string seq;
    for (const Value& c : child_log.With("tools/call")) seq += FakeGateway::Str(*c.Find("params"), "name") + " ";
    return seq;
  };
  EXPECT_TRUE(WaitUntil([&] { return names().find("exit set_config_value") != std::string::npos; }, 10s)) << names();
  // That refusal is told too.
  EXPECT_TRUE(WaitForLog("Failed to apply cloud policy v3 to the restarted child: unknown tool: set_config_value"));
  gw_.Command(R"({"cmd":"sleep","ms":0})");
  EXPECT_TRUE(gw_.Find(FakeGateway::EventIs("policy_ack"), mark).empty());
}

TEST_F(AgentTest, PingAnswersWhileTheChildIsDown) {
  testutil::ChildLog child_log(dir_);
  const std::string fail_flag = dir_.Write("fail", "");
  Options o = BaseOptions();
  o.ChildCommand = "node";
  o.ChildArgs = testutil::ChildArgs({"--exit-at-start", "4", "--fail-while", fail_flag});
  std::filesystem::remove(fail_flag);  // the first child starts; once the flag is back, no other does
  StartSaved(o);
  dir_.WriteFile("fail", "");
  ASSERT_TRUE(CallAndWait(Parse(R"({"tool_name":"exit"})")).has_value());
  EXPECT_TRUE(WaitForLog("Local MCP child disconnected"));
  auto r = CallAndWait(Parse(R"({"tool_name":"ping"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(FakeGateway::Str(*r, "status"), "completed");
  EXPECT_EQ(TextOf(*r).rfind("pong ", 0), 0u);
  auto echo = CallAndWait(Parse(R"({"tool_name":"echo"})"));
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(FakeGateway::Str(*echo, "status"), "failed");
  EXPECT_FALSE(FakeGateway::Str(*echo, "error_message").empty());
}

}  // namespace
}  // namespace kelvor::remoteagent::agent_testing
