// The call relay through its seams alone (no child, no gateway): what it
// asks of the child for a call the child cannot take at once, and that it
// owns and joins the built-in shutdown's task.
#include "remoteagent/call_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_group.h"
#include "testutil/wait.h"

namespace kelvor::remoteagent {
namespace {

using namespace std::chrono_literals;

// What the relay delivered, as "<call id> <status> <first text or error>".
struct Delivered {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// The relay's three neighbours in one: the child, the channel and the
// agent, each a function that a test may replace.
struct FakePorts final : supervisor::ToolRunner, channel::ResultSink, RelayOwner {
  explicit FakePorts(Delivered& delivered) {
    send_result = [&delivered](const base::Context&, std::chrono::milliseconds, const std::string& call_id,
                               const std::string& status, std::optional<mcp::CallToolResult> result,
                               const std::string& error_text, const std::string&, Offload,
                               std::function<void(base::Error)> done) {
      std::string text = error_text;
      if (result && !result->Content.empty()) text = result->Content.front().Text;
      {
        std::lock_guard lock(delivered.mu);
        delivered.lines.push_back(call_id + " " + status + " " + text);
      }
      done({});
    };
  }

  std::function<bool(const base::Context& ctx, const protocol::RemoteCall& call, base::StartMode mode,
                     mcp::ToolCallCompletion* done)>
      call_tool = [](const base::Context&, const protocol::RemoteCall&, base::StartMode, mcp::ToolCallCompletion*) {
        ADD_FAILURE() << "no call reaches the child";
        return false;
      };
  std::function<void(const base::Context& parent, std::chrono::milliseconds bound, const std::string& call_id,
                     const std::string& status, std::optional<mcp::CallToolResult> result,
                     const std::string& error_text, const std::string& origin_instance, Offload offload,
                     std::function<void(base::Error)> done)>
      send_result;
  std::function<void()> shutdown = [] {};

  bool StartCall(const base::Context& ctx, const protocol::RemoteCall& call, base::StartMode mode,
                 mcp::ToolCallCompletion* done) override {
    return call_tool(ctx, call, mode, done);
  }
  void UpdateCallResultAsync(const base::Context& parent, std::chrono::milliseconds bound, const std::string& call_id,
                             const std::string& status, std::optional<mcp::CallToolResult> result,
                             const std::string& error_message, const std::string& origin_instance, Offload offload,
                             std::function<void(base::Error)> done) override {
    send_result(parent, bound, call_id, status, std::move(result), error_message, origin_instance, std::move(offload),
                std::move(done));
  }
  channel::ResultStore::State ResultState(const std::string&) const override {
    return channel::ResultStore::State::kAbsent;
  }
  std::string DeviceID() const override { return "dev-1"; }
  void ShutdownByTool() override { shutdown(); }
};

CallRelay::Deps fakeDeps() {
  CallRelay::Deps d;
  d.env = &env::Default();
  return d;
}

protocol::RemoteCall callOf(const std::string& id, const std::string& tool) {
  protocol::RemoteCall call;
  call.ID = id;
  call.DeviceID = "dev-1";
  call.ToolName = tool;
  call.ToolArgs = base::json::RawJson{"{}"};
  return call;
}

// A call entered without a wait whose child cannot take it at once is
// started again, with a wait, off the entering thread; it is answered once.
TEST(CallRelayTest, ACallTheChildCannotTakeNowStartsWhereItMayWait) {
  Delivered delivered;
  FakePorts d(delivered);
  std::mutex mu;
  std::vector<std::pair<base::StartMode, std::thread::id>> starts;
  d.call_tool = [&](const base::Context&, const protocol::RemoteCall& call, base::StartMode mode,
                    mcp::ToolCallCompletion* done) {
    {
      std::lock_guard lock(mu);
      starts.emplace_back(mode, std::this_thread::get_id());
    }
    if (mode == base::StartMode::kOnlyNow) return false;
    mcp::ToolCallCompletion finish = std::move(*done);
    finish(mcp::TextResult("ran " + call.ToolName));
    return true;
  };
  CallRelay relay(fakeDeps(), d, d, d);
  protocol::RemoteCall call = callOf("c-1", "read_file");
  EXPECT_TRUE(relay.Enter(call, base::StartMode::kOnlyNow));
  ASSERT_TRUE(testutil::WaitUntil([&] { return delivered.Lines().size() == 1; }, 5s));
  EXPECT_EQ(delivered.Lines(), std::vector<std::string>{"c-1 completed ran read_file"});
  std::lock_guard lock(mu);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].first, base::StartMode::kOnlyNow);
  EXPECT_EQ(starts[0].second, std::this_thread::get_id());
  EXPECT_EQ(starts[1].first, base::StartMode::kWait);
  EXPECT_NE(starts[1].second, std::this_thread::get_id());
}

// The built-in shutdown is answered at once and its work runs on a thread
// of the relay, which Stop joins: Stop returns only after the work has.
TEST(CallRelayTest, StopJoinsTheBuiltInShutdownsTask) {
  Delivered delivered;
  FakePorts d(delivered);
  base::ScopedContext release = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> entered{false}, returned{false};
  std::thread::id worker;
  d.shutdown = [&] {
    worker = std::this_thread::get_id();
    entered = true;
    release.Wait();
    returned = true;
  };
  auto relay = std::make_unique<CallRelay>(fakeDeps(), d, d, d);
  protocol::RemoteCall call = callOf("c-stop", std::string(kBuiltinShutdown));
  EXPECT_TRUE(relay->Enter(call, base::StartMode::kWait));
  ASSERT_TRUE(testutil::WaitUntil([&] { return entered.load(); }, 5s));
  EXPECT_NE(worker, std::this_thread::get_id());
  ASSERT_EQ(delivered.Lines().size(), 1u);
  EXPECT_EQ(delivered.Lines().front().rfind("c-stop completed Shutdown initialized at ", 0), 0u)
      << delivered.Lines().front();

  std::atomic<bool> stopped{false}, work_had_returned{false};
  base::ThreadGroup stopper;
  ASSERT_TRUE(stopper.Start([&] {
    relay->Stop();
    work_had_returned = returned.load();
    stopped = true;
  }));
  EXPECT_FALSE(testutil::WaitUntil([&] { return stopped.load(); }, 50ms)) << "Stop left the task running";
  release.Cancel();
  stopper.Close();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(work_had_returned.load());
  relay.reset();
}

// Stop ends the running calls and delivers their answers under a context
// that is still alive (the channel can carry them), with the shutdown's
// text; a call offered after Stop is dropped, never started.
TEST(CallRelayTest, StopAnswersTheRunningCallsWhileTheirAnswersCanStillGo) {
  Delivered delivered;
  FakePorts d(delivered);
  std::mutex mu;
  std::vector<base::Context::Registration> waiting;
  std::atomic<int> started{0};
  d.call_tool = [&](const base::Context& ctx, const protocol::RemoteCall&, base::StartMode,
                    mcp::ToolCallCompletion* done) {
    // Runs until its context ends, as a long command on the child.
    auto finish = std::make_shared<mcp::ToolCallCompletion>(std::move(*done));
    std::lock_guard lock(mu);
    waiting.push_back(ctx.OnDone([finish, ctx] { (*finish)(ctx.Err()); }));
    ++started;
    return true;
  };
  std::vector<bool> parent_alive;
  d.send_result = [&](const base::Context& parent, std::chrono::milliseconds, const std::string& call_id,
                      const std::string& status, std::optional<mcp::CallToolResult>, const std::string& error_text,
                      const std::string&, channel::ResultSink::Offload, std::function<void(base::Error)> done) {
    {
      std::lock_guard lock(delivered.mu);
      delivered.lines.push_back(call_id + " " + status + " " + error_text);
      parent_alive.push_back(!parent.Done());
    }
    done({});
  };
  auto relay = std::make_unique<CallRelay>(fakeDeps(), d, d, d);
  for (const char* id : {"c-a", "c-b", "c-c"}) {
    protocol::RemoteCall call = callOf(id, "exec_command");
    EXPECT_TRUE(relay->Enter(call, base::StartMode::kWait));
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return started.load() == 3; }, 5s));
  relay->Stop();
  std::vector<std::string> lines = delivered.Lines();
  std::sort(lines.begin(), lines.end());
  const std::string text = "cancelled: the remote agent is shutting down";
  EXPECT_EQ(lines, (std::vector<std::string>{"c-a failed " + text, "c-b failed " + text, "c-c failed " + text}));
  {
    std::lock_guard lock(delivered.mu);
    EXPECT_EQ(parent_alive, (std::vector<bool>{true, true, true})) << "answers sent under an ended context";
  }
  protocol::RemoteCall late = callOf("c-late", "exec_command");
  EXPECT_TRUE(relay->Enter(late, base::StartMode::kWait));
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(delivered.Lines().size(), 3u);
  relay.reset();
  std::lock_guard lock(mu);
  waiting.clear();
}

}  // namespace
}  // namespace kelvor::remoteagent
