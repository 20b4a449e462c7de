#include "supervisor/supervisor.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "env/fake_env.h"
#include "supervisor/node_child.h"
#include "testutil/real_world_env.h"
#include "testutil/result_text.h"
#include "testutil/temp_dir.h"

namespace kelvor::supervisor {
namespace {

// The real world, with random numbers drawn from a script (0 once it has
// run out), so that a backoff's length is known.
class ScriptedRandomEnv final : public testutil::RealWorldEnv {
 public:
  explicit ScriptedRandomEnv(std::vector<double> draws) : draws_(std::move(draws)) {}
  // The bits whose Float64 is the next draw.
  uint64_t RandomBits() override {
    std::lock_guard<std::mutex> lock(mu_);
    const double next = next_ < draws_.size() ? draws_[next_++] : 0.0;
    return static_cast<uint64_t>(next * 0x1.0p53) << 11;
  }

 private:
  std::mutex mu_;
  std::vector<double> draws_;
  size_t next_ = 0;
};

using namespace std::chrono_literals;
using testutil::ChildArgs;
using testutil::ChildLog;
using testutil::Eventually;
using testutil::FileLines;
using testutil::kChildWait;
using testutil::ProcessGone;

// What OnDisconnect was called with. Shared, because the callback runs on a
// task of its own.
struct Disconnects {
  std::mutex mu;
  std::vector<std::string> reasons;
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return reasons;
  }
};

class SupervisorTest : public ::testing::Test {
 protected:
  // A configuration for the Node child started with `flags`; its log and
  // its start record are always on.
  Config NodeConfig(std::vector<std::string> flags = {}) {
    flags.insert(flags.end(), {"--log", log.path(), "--starts", starts()});
    Config cfg = Common();
    cfg.Command = "node";
    cfg.Args = ChildArgs(flags);
    return cfg;
  }

  // A configuration for the built kelvor, started through a shell that
  // notes each start and then becomes kelvor (same pid).
  Config KelvorConfig() {
    dir.MakeDir("home");
    dir.MakeDir("config");
    Config cfg = Common();
    cfg.Command = "/bin/sh";
    cfg.Args = {"-c", "echo $$ >> \"$KELVOR_TEST_STARTS\"; exec \"$0\"", KELVOR_BIN};
    cfg.ExtraEnv = {"KELVOR_TEST_STARTS=" + starts(), "HOME=" + dir.Sub("home"),
                    "KELVOR_CONFIG_DIR=" + dir.Sub("config")};
    return cfg;
  }

  Config Common() {
    Config cfg;
    cfg.OnDisconnect = [d = disconnects](const std::string& reason) {
      std::lock_guard lock(d->mu);
      d->reasons.push_back(reason);
    };
    cfg.start_timeout = kChildWait;  // a hang ends the test, not the suite
    return cfg;
  }

  std::shared_ptr<Supervisor> Make(Config cfg) {
    sup = New(std::move(cfg));
    return sup;
  }

  std::string starts() const { return dir.Sub("starts"); }
  std::vector<pid_t> Started() const {
    std::vector<pid_t> pids;
    for (const std::string& line : FileLines(starts())) pids.push_back(static_cast<pid_t>(std::stoi(line)));
    return pids;
  }

  // Every child started is gone before the next test.
  void TearDown() override {
    if (sup) sup->Shutdown();
    for (pid_t pid : Started()) EXPECT_TRUE(Eventually([pid] { return ProcessGone(pid); })) << "child " << pid;
  }

  static base::Result<mcp::CallToolResult> Call(Supervisor& s, const std::string& tool, const json::ValueMap& meta = {},
                                                bool policy_sync = false,
                                                const base::Context& ctx = base::Context::Background()) {
    return s.CallTool(ctx, tool, json::RawJson{}, meta, policy_sync);
  }

  testutil::TempDir dir;
  // Outlives the supervisor of a test that hands it over.
  env::FakeEnv fast_env{env::FakeEnv::Options{.speed = 10}};
  ChildLog log{dir};
  std::shared_ptr<Disconnects> disconnects = std::make_shared<Disconnects>();
  std::shared_ptr<Supervisor> sup;
};

TEST_F(SupervisorTest, TenConcurrentCallsStartExactlyOneRealChild) {
  auto s = Make(KelvorConfig());
  std::vector<std::future<base::Result<mcp::CallToolResult>>> calls;
  for (int i = 0; i < 10; i++) {
    calls.push_back(std::async(std::launch::async, [&] { return Call(*s, "get_usage_stats"); }));
  }
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kChildWait), std::future_status::ready);
    auto r = call.get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->IsError) << testutil::ResultText(*r);
  }
  EXPECT_EQ(Started().size(), 1u);
  EXPECT_TRUE(s->Ready());
}

TEST_F(SupervisorTest, ALostChildStartsAgainOnTheNextCall) {
  auto s = Make(KelvorConfig());
  ASSERT_TRUE(Call(*s, "get_usage_stats").ok());
  ASSERT_EQ(Started().size(), 1u);
  ASSERT_EQ(::kill(Started()[0], SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !disconnects->Get().empty(); }));
  EXPECT_EQ(disconnects->Get(), std::vector<std::string>{"child process exited: signal: killed"});
  EXPECT_FALSE(s->Ready());
  // A loss is no failed start: no wait before the next one.
  EXPECT_EQ(s->UntilRestartAllowed(), base::Clock::duration::zero());

  auto r = Call(*s, "get_usage_stats");
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto pids = Started();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_TRUE(s->Ready());
  EXPECT_EQ(disconnects->Get().size(), 1u);
}

// A child killed during a command: every process of the command's tree,
// the detached one included, is gone by the time the call fails, and the
// command never reaches its last step; what the test itself started lives
// on, and the next call runs on a new child.
TEST_F(SupervisorTest, ALostChildsCommandTreesEndBeforeItsCallFails) {
  auto s = Make(KelvorConfig());
  ASSERT_TRUE(s->Initialize(base::Context::Background()).ok());
  base::SpawnOptions so;
  so.argv = {"/bin/sleep", "305"};
  so.stdout_mode = so.stderr_mode = base::StdioMode::kNull;
  auto own = base::Process::Spawn(so);
  ASSERT_TRUE(own.ok()) << own.error().text();

  const std::string pids = dir.Sub("pids"), touched = dir.Sub("touched");
  const std::string command = "echo $$ >> " + pids + "; (setsid sh -c 'echo $$ >> " + pids +
                              "; exec sleep 301' &); sleep 302 & echo $! >> " + pids + "; wait; touch " + touched;
  const std::string args =
      json::Encode(json::ValueMap{{"command", json::Value(command)}, {"timeout_ms", json::Value(300000)}});
  auto call = std::async(std::launch::async, [&] {
    return s->CallTool(base::Context::Background(), "exec_command", json::RawJson{args}, {}, false);
  });
  ASSERT_TRUE(Eventually([&] { return FileLines(pids).size() == 3; })) << "the command did not start";
  std::vector<pid_t> tree;
  for (const std::string& line : FileLines(pids)) tree.push_back(static_cast<pid_t>(std::stoi(line)));

  ASSERT_EQ(::kill(Started().at(0), SIGKILL), 0);
  ASSERT_EQ(call.wait_for(kChildWait), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "connection closed while awaiting MCP response");
  std::vector<pid_t> alive;
  for (pid_t pid : tree) {
    if (!ProcessGone(pid)) alive.push_back(pid);
  }
  EXPECT_TRUE(alive.empty()) << alive.size() << " of the tree alive when the call failed";
  for (pid_t pid : alive) ::kill(pid, SIGKILL);
  EXPECT_FALSE(base::Stat(touched).ok()) << "the failed command went on to change the machine";
  EXPECT_FALSE(ProcessGone((*own)->pid())) << "a process the agent started was ended";
  (void)(*own)->Signal(SIGKILL);
  (*own)->Wait();

  auto next = Call(*s, "get_usage_stats");
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(Started().size(), 2u);
}

// A lost child that lingers (its output closed, termination ignored): the
// next child starts only once it has exited, so nothing the new child runs
// is ever taken for what the old one left.
TEST_F(SupervisorTest, ANewChildStartsOnlyOnceTheLostOneHasExited) {
  Config cfg = NodeConfig({"--ignore-sigterm"});
  cfg.kill_grace = 1000ms;
  auto s = Make(cfg);
  ASSERT_TRUE(s->Initialize(base::Context::Background()).ok());
  const pid_t lost = Started().at(0);
  auto closing = std::async(std::launch::async, [&] { return Call(*s, "close_output"); });
  ASSERT_TRUE(Eventually([&] { return !disconnects->Get().empty(); }));
  EXPECT_EQ(disconnects->Get(), std::vector<std::string>{"stdio transport closed"});

  auto r = Call(*s, "echo");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(ProcessGone(lost)) << "the new child started while the lost one ran";
  ASSERT_EQ(Started().size(), 2u);
  ASSERT_EQ(closing.wait_for(kChildWait), std::future_status::ready);
  EXPECT_FALSE(closing.get().ok());
}

TEST_F(SupervisorTest, ForwardedMetaForcesRemoteAndKeepsPolicySyncForTheAgentsOwnPush) {
  struct Case {
    json::ValueMap metadata;
    bool policy_sync;
    std::string want;
  } cases[] = {
      {{{"remote", json::Value(false)},
        {"cloud_policy_sync", json::Value(true)},
        {"origin_instance", json::Value("a")}},
       false,
       R"({"origin_instance":"a","remote":true})"},
      {{{"remote", json::Value(false)},
        {"cloud_policy_sync", json::Value(true)},
        {"origin_instance", json::Value("a")}},
       true,
       R"({"cloud_policy_sync":true,"origin_instance":"a","remote":true})"},
      {{}, false, R"({"remote":true})"},
      {{{"remote", json::Value("true")}, {"cloud_policy_sync", json::Value("yes")}}, false, R"({"remote":true})"},
  };
  auto s = Make(NodeConfig());
  for (const Case& tc : cases) {
    EXPECT_EQ(json::Encode(internal::ForwardedMeta(tc.metadata, tc.policy_sync)), tc.want);
    auto r = Call(*s, "echo", tc.metadata, tc.policy_sync);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r->StructuredContent.count("meta"));
    EXPECT_EQ(json::Encode(r->StructuredContent.at("meta")), tc.want) << tc.want;
  }
}

// Through the real child: a forwarded call counts as remote and is recorded
// (a policy push would be neither recorded nor counted), and the agent's own
// push is honoured, because the child runs with KELVOR_REMOTE_DEVICE=true.
TEST_F(SupervisorTest, TheRealChildSeesRemoteCallsAndOnlyTheAgentsPolicyPush) {
  auto s = Make(KelvorConfig());
  const json::ValueMap gateway_meta{{"remote", json::Value(false)}, {"cloud_policy_sync", json::Value(true)}};
  auto stats = [&](bool policy_sync) -> json::Value {
    auto r = Call(*s, "get_usage_stats", gateway_meta, policy_sync);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) return {};
    auto v = json::Parse(testutil::ResultText(*r));
    EXPECT_TRUE(v.ok()) << testutil::ResultText(*r);
    return v.ok() ? *v : json::Value();
  };
  stats(false);
  stats(true);  // the agent's push: not counted, not recorded
  json::Value last = stats(false);
  ASSERT_TRUE(last.is_object());
  EXPECT_EQ(json::Encode(*last.Find("totalCalls")), "1");
  EXPECT_EQ(json::Encode(*last.Find("remoteCalls")), "1");
  EXPECT_EQ(json::Encode(*last.Find("remoteDevice")), "true");

  const std::string history = dir.Sub("config/tool-history.jsonl");
  ASSERT_TRUE(Eventually([&] { return FileLines(history).size() >= 2; }));
  auto records = FileLines(history);
  ASSERT_EQ(records.size(), 2u);
  for (const std::string& line : records) {
    auto rec = json::Parse(line);
    ASSERT_TRUE(rec.ok()) << line;
    EXPECT_EQ(rec->Find("toolName")->as_string(), "get_usage_stats");
    EXPECT_TRUE(rec->Find("isRemote")->as_bool()) << line;
  }
}

TEST_F(SupervisorTest, ShutdownEndsTheRealChildAndItsTerminalSessionsWithinThreeSeconds) {
  auto s = Make(KelvorConfig());
  auto r = s->CallTool(base::Context::Background(), "start_process",
                       json::RawJson{R"({"command":"sleep 300","timeout_ms":200})"}, {}, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_FALSE(r->IsError) << testutil::ResultText(*r);
  ASSERT_TRUE(r->StructuredContent.count("pid")) << testutil::ResultText(*r);
  const auto session = static_cast<pid_t>(r->StructuredContent.at("pid").as_double());
  ASSERT_GT(session, 0);
  ASSERT_FALSE(ProcessGone(session));
  const pid_t child = Started().at(0);

  const auto start = std::chrono::steady_clock::now();
  s->Shutdown();
  EXPECT_LE(std::chrono::steady_clock::now() - start, 3s + 500ms);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(child); }));
  const bool session_gone = Eventually([&] { return ProcessGone(session); });
  EXPECT_TRUE(session_gone) << "session " << session << " outlived the child";
  if (!session_gone) ::kill(session, SIGKILL);
  EXPECT_TRUE(disconnects->Get().empty());

  auto after = Call(*s, "get_usage_stats");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "local MCP supervisor is shutting down");
  EXPECT_EQ(s->Initialize(base::Context::Background()).text(), "local MCP supervisor is shutting down");
  const auto again = std::chrono::steady_clock::now();
  s->Shutdown();  // no child: at once
  EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
}

TEST_F(SupervisorTest, ShutdownWaitIsBoundedForAChildThatIgnoresTermination) {
  Config cfg = NodeConfig({"--ignore-sigterm"});
  cfg.shutdown_wait = 200ms;
  cfg.kill_grace = 1000ms;
  // The bound passes on the Env's clock, ten times faster than real time;
  // the child's kill grace is real time.
  cfg.env = &fast_env;
  auto s = Make(cfg);
  ASSERT_TRUE(s->Initialize(base::Context::Background()).ok());
  const pid_t child = Started().at(0);
  const auto start = std::chrono::steady_clock::now();
  const auto start_on_env = fast_env.Now();
  s->Shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(fast_env.Now() - start_on_env, 200ms);
  EXPECT_LT(took, 1000ms);
  EXPECT_FALSE(ProcessGone(child)) << "killed before its grace";
  EXPECT_EQ(log.WaitFor("sigterm").size(), 1u);
  // Left to its close, which kills it after the grace.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(child); }));
}

TEST_F(SupervisorTest, FailedStartsBackOffAndASuccessfulStartClearsTheWait) {
  const std::string fail_flag = dir.Write("fail", "");
  Config cfg = NodeConfig({"--exit-at-start", "3", "--fail-while", fail_flag});
  // The first wait as long as it gets (749 ms), the second as short (500 ms).
  ScriptedRandomEnv env({0.999});
  cfg.env = &env;
  auto s = Make(cfg);

  // The agent's own first start does not count toward the backoff.
  base::Error direct = s->Initialize(base::Context::Background());
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.text().rfind("MCP initialize handshake failed: ", 0), 0u) << direct.text();
  EXPECT_EQ(s->UntilRestartAllowed(), base::Clock::duration::zero());

  // One of five concurrent callers starts; the others wait for it and then
  // get the backoff text.
  std::vector<std::future<base::Error>> tries;
  for (int i = 0; i < 5; i++) {
    tries.push_back(std::async(std::launch::async, [&] { return s->EnsureReady(base::Context::Background()); }));
  }
  std::multiset<std::string> texts;
  for (auto& t : tries) {
    ASSERT_EQ(t.wait_for(kChildWait), std::future_status::ready);
    texts.insert(t.get().text());
  }
  // The backoff text ends with why the last start failed.
  const std::string failure = s->LastStartFailure();
  EXPECT_EQ(failure.rfind("MCP initialize handshake failed: ", 0), 0u) << failure;
  const std::string backoff1 = "local MCP server failed to start 1 time(s); next retry in 1s: " + failure;
  EXPECT_EQ(texts.count(backoff1), 4u) << ::testing::PrintToString(texts);
  EXPECT_EQ(Started().size(), 2u);
  EXPECT_GT(s->UntilRestartAllowed(), base::Clock::duration::zero());

  // After the wait the next caller starts again; a second failure waits longer.
  std::this_thread::sleep_for(s->UntilRestartAllowed() + 5ms);
  base::Error second = s->EnsureReady(base::Context::Background());
  EXPECT_EQ(second.text().rfind("MCP initialize handshake failed: ", 0), 0u) << second.text();
  EXPECT_EQ(s->LastStartFailure(), second.text());
  EXPECT_EQ(s->EnsureReady(base::Context::Background()).text(),
            "local MCP server failed to start 2 time(s); next retry in 1s: " + second.text());
  auto blocked = Call(*s, "echo");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), "local MCP server failed to start 2 time(s); next retry in 1s: " + second.text());
  EXPECT_EQ(Started().size(), 3u);

  std::remove(fail_flag.c_str());
  std::this_thread::sleep_for(s->UntilRestartAllowed() + 5ms);
  auto r = Call(*s, "echo");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(s->UntilRestartAllowed(), base::Clock::duration::zero());
  EXPECT_TRUE(s->Ready());
  EXPECT_EQ(s->LastStartFailure(), "");
}

// A child that cannot start says why on its standard error: the start's
// failure ends with its last lines (which still reach our standard error).
TEST_F(SupervisorTest, AFailedStartCarriesTheChildsLastStandardErrorLines) {
  Config cfg = NodeConfig({"--stderr", "first\nsecond\nthird\nfourth: cannot start\n", "--exit-at-start", "1"});
  auto s = Make(cfg);
  const base::Error err = s->EnsureReady(base::Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("MCP initialize handshake failed: ", 0), 0u) << err.text();
  EXPECT_TRUE(err.text().ends_with("; the child's standard error ended with: second | third | fourth: cannot start"))
      << err.text();
  EXPECT_EQ(s->LastStartFailure(), err.text());
}

TEST_F(SupervisorTest, AChildThatHangsInTheHandshakeIsKilledWithTheStepsText) {
  struct Case {
    std::string method, want;
  } cases[] = {
      {"initialize", "MCP initialize handshake failed: context deadline exceeded"},
      {"tools/list", "MCP child execution verification (tools/list) failed: context deadline exceeded"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method);
    std::remove(starts().c_str());
    Config cfg = NodeConfig({"--hang", tc.method});
    cfg.start_timeout = 1500ms;  // node itself may take a while to start on a loaded machine
    auto s = New(cfg);
    EXPECT_EQ(s->Initialize(base::Context::Background()).text(), tc.want);
    EXPECT_FALSE(s->Ready());
    ASSERT_EQ(Started().size(), 1u);
    const pid_t child = Started()[0];
    EXPECT_TRUE(Eventually([&] { return ProcessGone(child); }));
  }
  EXPECT_TRUE(disconnects->Get().empty());
}

TEST_F(SupervisorTest, CallErrorsAndDeadlinesComeBackAsTheyAre) {
  Config cfg = NodeConfig();
  cfg.call_timeout = 300ms;
  auto s = Make(cfg);
  auto err = Call(*s, "rpc_error");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text(), "child says no");

  auto slow = s->CallTool(base::Context::Background(), "slow", json::RawJson{R"({"ms":5000})"}, {}, false);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().text(), "context deadline exceeded");
  auto cancels = log.WaitFor("notifications/cancelled");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(json::Encode(*cancels[0].Find("params")->Find("reason")), R"("caller cancelled request")");

  auto quick = s->CallTool(base::Context::Background(), "slow", json::RawJson{R"({"ms":10})"}, {}, false);
  ASSERT_TRUE(quick.ok()) << quick.error().text();
  EXPECT_EQ(testutil::ResultText(*quick), "slow 10");
  EXPECT_TRUE(s->Ready());
  EXPECT_EQ(Started().size(), 1u);
}

TEST_F(SupervisorTest, LossesThatAreNoLossCallNoDisconnect) {
  auto s = Make(NodeConfig());
  // A client replaced by a newer start reports its close late: nothing changes.
  ASSERT_TRUE(s->Initialize(base::Context::Background()).ok());
  ASSERT_TRUE(s->Initialize(base::Context::Background()).ok());
  auto pids = Started();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pids[0]); }));
  EXPECT_TRUE(s->Ready());
  auto r = Call(*s, "echo");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(static_cast<pid_t>(r->StructuredContent.at("pid").as_double()), pids[1]);

  // The current child's loss is one; it is the only one reported.
  ASSERT_EQ(::kill(pids[1], SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !disconnects->Get().empty(); }));
  EXPECT_EQ(disconnects->Get(), std::vector<std::string>{"child process exited: signal: killed"});

  // After MarkShuttingDown a loss is not reported and nothing starts again.
  ASSERT_TRUE(s->EnsureReady(base::Context::Background()).ok());
  s->MarkShuttingDown();
  const pid_t third = Started().back();
  ASSERT_EQ(::kill(third, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !s->Ready(); }));
  std::this_thread::sleep_for(200ms);  // room for a wrong report to arrive
  EXPECT_EQ(disconnects->Get().size(), 1u);
  EXPECT_EQ(s->EnsureReady(base::Context::Background()).text(), "local MCP supervisor is shutting down");
  EXPECT_EQ(Started().size(), 3u);
}

// OnDisconnect runs on a task of the supervisor's own: Shutdown waits for
// it (within its bound), and so does the supervisor's end.
TEST_F(SupervisorTest, ShutdownAndTheSupervisorsEndWaitForOnDisconnect) {
  for (const bool end : {false, true}) {
    SCOPED_TRACE(end ? "end" : "Shutdown");
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      bool entered = false, open = false, returned = false;
    };
    auto gate = std::make_shared<Gate>();
    Config cfg = NodeConfig();
    cfg.OnDisconnect = [gate](const std::string&) {
      std::unique_lock lock(gate->mu);
      gate->entered = true;
      gate->cv.notify_all();
      gate->cv.wait_for(lock, kChildWait, [&] { return gate->open; });
      gate->returned = true;
    };
    auto s = Make(std::move(cfg));
    ASSERT_TRUE(Call(*s, "echo").ok());
    ASSERT_EQ(::kill(Started().back(), SIGKILL), 0);
    {
      std::unique_lock lock(gate->mu);
      ASSERT_TRUE(gate->cv.wait_for(lock, kChildWait, [&] { return gate->entered; }));
    }
    std::future<void> ended;
    if (end) {
      // The lost child's close and exit hooks hold the supervisor while they
      // run: the end is only ours to test once they are done and ours is
      // the last reference. A new start waits for the lost child's exit and
      // its client's tasks; the new child is closed by the end.
      ASSERT_TRUE(s->EnsureReady(base::Context::Background()).ok());
      sup.reset();
      ASSERT_TRUE(Eventually([&] { return s.use_count() == 1; })) << s.use_count() << " references";
      ended = std::async(std::launch::async, [s = std::move(s)]() mutable { s.reset(); });
    } else {
      ended = std::async(std::launch::async, [s] { s->Shutdown(); });
    }
    EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout) << "OnDisconnect was not waited for";
    {
      std::lock_guard lock(gate->mu);
      gate->open = true;
      gate->cv.notify_all();
    }
    ASSERT_EQ(ended.wait_for(kChildWait), std::future_status::ready);
    std::lock_guard lock(gate->mu);
    EXPECT_TRUE(gate->returned);
  }
}

TEST_F(SupervisorTest, TheChildIsThisExecutableInRemoteDeviceMode) {
  Config cfg;
  cfg.ExtraEnv = {"KELVOR_TEST_EXTRA=1", "KELVOR_TEST_EXTRA=2"};
  auto cmd = internal::ResolveChildLaunch(cfg);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  EXPECT_EQ(cmd->program, *base::paths::Executable());
  auto count = [&](const std::string& entry) { return std::count(cmd->env.begin(), cmd->env.end(), entry); };
  EXPECT_EQ(count("KELVOR_REMOTE_DEVICE=true"), 1);
  EXPECT_EQ(count("KELVOR_TEST_EXTRA=2"), 1);
  EXPECT_EQ(count("KELVOR_TEST_EXTRA=1"), 0);
  EXPECT_GE(cmd->env.size(), base::Environ().size());

  cfg.Command = "/some/program";
  EXPECT_EQ(internal::ResolveChildLaunch(cfg)->program, "/some/program");
}

}  // namespace
}  // namespace kelvor::supervisor
