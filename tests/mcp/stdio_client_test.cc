/*
 * Drives StdioClient against real child processes: a Node test child started through ChildArgs,
 * which logs every message it receives to a file, and small /bin/sh scripts for single edge cases.
 * The fixture starts clients with StartWith, keeps each one, records on_close reasons in a
 * CloseRecord, and in TearDown closes every client and checks that its child has exited. Tests
 * learn what the client wrote by reading the child's log and learn how calls ended from their
 * results and the close reasons. Because the client reports through its own threads, many checks
 * poll with Eventually or wait on the log.
 */
#include "mcp/stdio_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/file.h"
#include "supervisor/node_child.h"
#include "testutil/result_text.h"
#include "testutil/temp_dir.h"

namespace kelvor::mcp {
namespace {

using namespace std::chrono_literals;
using testutil::ChildArgs;
using testutil::ChildLog;
using testutil::Eventually;
using testutil::kChildWait;

// The reasons the close callback was called with, and by which client.
struct CloseRecord {
  // Guards both vectors, since on_close can run on a client's thread while the test reads them.
  std::mutex mu;
  std::vector<std::string> reasons;
  std::vector<StdioClient*> clients;

  // The callback captures this, so the record must outlive every close of the client it is given
  // to.
  StdioCloseCallback Callback() {
    return [this](StdioClient* c, const std::string& reason) {
      std::lock_guard lock(mu);
      reasons.push_back(reason);
      clients.push_back(c);
    };
  }
  // Returns a copy so callers can poll it without holding the lock.
  std::vector<std::string> Reasons() {
    std::lock_guard lock(mu);
    return reasons;
  }
};

class StdioClientTest : public ::testing::Test {
 protected:
  // A client of the Node child started with `flags` (its log always on).
  std::shared_ptr<StdioClient> Start(std::vector<std::string> flags = {},
                                     std::chrono::milliseconds kill_grace = 2000ms) {
    return StartWith(flags, log, closes, kill_grace);
  }
  // The --log flag is appended last so each child writes what it receives to child_log, and the
  // client is saved for TearDown.
  std::shared_ptr<StdioClient> StartWith(std::vector<std::string> flags, const ChildLog& child_log, CloseRecord& record,
                                         std::chrono::milliseconds kill_grace = 2000ms) {
    flags.insert(flags.end(), {"--log", child_log.path()});
    StdioClientOptions opts;
    opts.command = "node";
    opts.args = ChildArgs(flags);
    opts.on_close = record.Callback();
    opts.kill_grace = kill_grace;
    auto c = NewStdioClient(base::Context::Background(), opts);
    EXPECT_TRUE(c.ok()) << c.error().text();
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded with
    // EXPECT and nullptr returned; callers ASSERT on the pointer.
    if (!c.ok()) return nullptr;
    clients.push_back(*c);
    return *c;
  }

  // Every child is closed and gone before the next test.
  void TearDown() override {
    // Close alone can return before the child ends (see the grace test), so WaitExited confirms
    // that no child outlives the test.
    for (auto& c : clients) {
      c->Close();
      EXPECT_TRUE(c->WaitExited(kChildWait)) << "child " << c->pid() << " still runs";
    }
  }

  testutil::TempDir dir;
  // Declared after dir because members are built in declaration order and the log lives in that
  // directory.
  ChildLog log{dir};
  CloseRecord closes;
  std::vector<std::shared_ptr<StdioClient>> clients;
};

// Ids start at 1 and are shared by all requests; the notifications/initialized message sent after
// initialize carries no id, so tools/list gets 2. The client asks for protocol version 2025-03-26.
TEST_F(StdioClientTest, RequestIdsCountFromOneWhateverTheMethod) {
  auto c = Start();
  ASSERT_TRUE(c);
  auto init = c->Initialize(base::Context::Background(), "kelvor-remote-client", "1.2.3");
  ASSERT_TRUE(init.ok()) << init.error().text();
  EXPECT_EQ(init->ServerInfo.Name, "misbehaving-child");
  EXPECT_EQ(init->ProtocolVersion, "2025-03-26");
  auto tools = c->ListTools(base::Context::Background());
  ASSERT_TRUE(tools.ok()) << tools.error().text();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].Name, "echo");

  // Exactly three messages reached the child, in the order sent.
  auto sent = log.Messages();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(
      base::json::Encode(sent[0]),
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"kelvor-remote-client","version":"1.2.3"},"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(base::json::Encode(sent[1]), R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(base::json::Encode(sent[2]), R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
}

// Lines that are not answers come before the real answer; taking any of
// them as the answer would give another text.
TEST_F(StdioClientTest, OnlyResponsesAnswerCalls) {
  struct Case {
    std::string tool, want;
  } cases[] = {
      {"noise", "after noise"},   // non-JSON, blank, array, broken and notification lines
      {"method_and_id", "real"},  // a message with a method and the call's own id
  };
  auto c = Start();
  ASSERT_TRUE(c);
  for (const Case& tc : cases) {
    auto r = c->CallTool(base::Context::Background(), tc.tool, {}, {});
    ASSERT_TRUE(r.ok()) << tc.tool << ": " << r.error().text();
    EXPECT_EQ(testutil::ResultText(*r), tc.want) << tc.tool;
  }
  EXPECT_FALSE(c->IsClosed());
}

// The child answers with the id as a string while the call's id 1 is a number, so that line
// matches no call and the call waits until the 300 ms deadline. The client then sends
// notifications/cancelled for id 1, and the next call still gets id 2.
TEST_F(StdioClientTest, QuotedIdIsNoAnswerAndTheCallIsWithdrawnAtItsDeadline) {
  auto c = Start();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto r = c->CallTool(ctx, "quoted_id", {}, {});
  // Releases the timer; the call has already returned.
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  auto cancels = log.WaitFor("notifications/cancelled");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(
      base::json::Encode(cancels[0]),
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"caller cancelled request","requestId":1}})");
  // The client stays usable; the next request has the next id.
  auto next = c->CallTool(base::Context::Background(), "echo", {}, {});
  ASSERT_TRUE(next.ok()) << next.error().text();
  auto calls = log.With("tools/call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(base::json::Encode(*calls[1].Find("id")), "2");
}

// Three calls take ids 1 to 3, so the hung call gets id 4; waiting for the fourth tools/call in
// the log makes sure it was written before the cancel. The call returns on the cancel without
// waiting for the child, and one cancellation for id 4 follows.
TEST_F(StdioClientTest, CancellingTheCallerSendsTheCancellationAndReturnsAtOnce) {
  auto c = Start();
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(c->CallTool(base::Context::Background(), "echo", {}, {}).ok());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return c->CallTool(ctx, "never", {}, {}); });
  // Four is the count of tools/call lines to wait for: the three echoes and the hung call.
  ASSERT_EQ(log.WaitFor("tools/call", 4).size(), 4u);
  cancel();
  ASSERT_EQ(call.wait_for(kChildWait), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  auto cancels = log.WaitFor("notifications/cancelled");
  ASSERT_EQ(cancels.size(), 1u);
  const base::json::Value* params = cancels[0].Find("params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(base::json::Encode(*params), R"({"reason":"caller cancelled request","requestId":4})");
}

// A context cancelled before the call fails it at once: nothing is written for it, so the next
// call is the only tools/call the child sees and no cancellation is sent.
TEST_F(StdioClientTest, ACallerThatHasGivenUpSendsNothing) {
  auto c = Start();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto r = c->CallTool(ctx, "echo", {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  ASSERT_TRUE(c->CallTool(base::Context::Background(), "echo", {}, {}).ok());
  EXPECT_EQ(log.With("tools/call").size(), 1u);
  EXPECT_TRUE(log.With("notifications/cancelled").empty());
}

// A child that stops reading once it has the initialize request: the
// initialized notification cannot be written. The handshake's answer stands,
// but the client closes at that write, as for a failed request, instead of
// staying open on an input that the next line could not use.
TEST_F(StdioClientTest, ANotificationThatCannotBeWrittenClosesTheClient) {
  // A shell child that reads the initialize line, closes its input, prints a fixed initialize
  // answer and then sleeps, so the client's next write, the initialized notification, meets a
  // closed pipe.
  StdioClientOptions opts;
  opts.command = "/bin/sh";
  opts.args = {"-c",
               "read -r line; exec 0<&-; "
               "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-03-26\","
               "\"capabilities\":{},\"serverInfo\":{\"name\":\"deaf\",\"version\":\"0\"}}}'; "
               "exec sleep 600"};
  opts.on_close = closes.Callback();
  auto made = NewStdioClient(base::Context::Background(), opts);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto c = *made;
  clients.push_back(c);

  auto init = c->Initialize(base::Context::Background(), "kelvor-remote-client", "1.2.3");
  ASSERT_TRUE(init.ok()) << init.error().text();
  EXPECT_EQ(init->ServerInfo.Name, "deaf");
  // Initialize still returns the answer it had, but the failed write closed the client with the
  // broken-pipe reason, and later requests are refused.
  EXPECT_TRUE(c->IsClosed());
  auto reasons = closes.Reasons();
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], "stdin write failed: write child stdin: broken pipe");
  auto tools = c->ListTools(base::Context::Background());
  ASSERT_FALSE(tools.ok());
  EXPECT_EQ(tools.error().text(), "stdio MCP client is not connected");
}

// For exit codes 0 and 3, three calls wait on a child that is then told to exit through the
// test/exit notification. Every waiting call fails with the same error, on_close runs once with a
// reason that tells the exit status apart, and a later Close adds no second reason.
TEST_F(StdioClientTest, ChildExitFailsEveryWaitingCallAndClosesOnce) {
  struct Case {
    int code;
    std::string reason;
  } cases[] = {
      {0, "child process exited cleanly"},
      {3, "child process exited: exit status 3"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.reason);
    // Each case uses its own log and record, shadowing the fixture's; TearDown still closes the
    // client because StartWith saved it.
    ChildLog log(dir, "child" + std::to_string(tc.code) + ".log");
    CloseRecord closes;
    auto c = StartWith({}, log, closes);
    ASSERT_TRUE(c);
    std::vector<std::future<base::Result<CallToolResult>>> calls;
    for (int i = 0; i < 3; i++) {
      calls.push_back(
          std::async(std::launch::async, [&] { return c->CallTool(base::Context::Background(), "never", {}, {}); }));
    }
    // All three requests are in the child's log before the exit is asked for, so each is really
    // waiting.
    ASSERT_EQ(log.WaitFor("tools/call", 3).size(), 3u);
    ASSERT_TRUE(c->Notify("test/exit", base::json::RawJson{"{\"code\":" + std::to_string(tc.code) + "}"}).ok());
    for (auto& call : calls) {
      ASSERT_EQ(call.wait_for(kChildWait), std::future_status::ready);
      auto r = call.get();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "connection closed while awaiting MCP response");
    }
    EXPECT_TRUE(c->WaitExited(kChildWait));
    ASSERT_TRUE(Eventually([&] { return !closes.Reasons().empty(); }));
    EXPECT_EQ(closes.Reasons(), std::vector<std::string>{tc.reason});
    // The callback is handed the client's own pointer.
    EXPECT_EQ(closes.clients, std::vector<StdioClient*>{c.get()});
    c->Close();  // closing again changes nothing
    EXPECT_TRUE(c->IsClosed());
    auto after = c->CallTool(base::Context::Background(), "echo", {}, {});
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().text(), "stdio MCP client is not connected");
    EXPECT_EQ(closes.Reasons().size(), 1u);
  }
}

// Calls started without waiting: each completion runs exactly once, off
// the caller's thread for an answer, with what the waiting call would have
// returned for every end a call can have; none holds a thread meanwhile.
TEST_F(StdioClientTest, StartedCallsCompleteOnceWhicheverWayTheyEnd) {
  auto c = Start();
  ASSERT_TRUE(c);
  // Collects every completion of one call with the thread it ran on, so the test can check that
  // each ran once and where.
  struct Outcome {
    std::mutex mu;
    std::vector<std::string> texts;  // one per completion
    std::vector<std::thread::id> threads;
    void Put(const base::Result<CallToolResult>& r) {
      std::lock_guard lock(mu);
      texts.push_back(r.ok() ? "ok: " + (r->Content.empty() ? std::string() : r->Content.front().Text)
                             : "error: " + r.error().text());
      threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> Texts() {
      std::lock_guard lock(mu);
      return texts;
    }
  };
  auto start = [&](const base::Context& ctx, const std::string& tool, std::string args, Outcome& out) {
    // done is passed by pointer: a started call takes the completion from it, while a refused
    // start leaves it in place.
    ToolCallCompletion done = [&out](base::Result<CallToolResult> r) { out.Put(r); };
    EXPECT_TRUE(c->CallToolAsync(ctx, tool, base::json::RawJson{std::move(args)}, {}, base::StartMode::kWait, &done));
  };
  const std::thread::id caller = std::this_thread::get_id();

  Outcome answered, refused, given_up, cancelled, lost;
  // The slow answer comes 200 ms later, so this start returns before its completion runs.
  start(base::Context::Background(), "slow", R"({"ms":200})", answered);
  EXPECT_TRUE(answered.Texts().empty()) << "the caller waited for the answer";
  start(base::Context::Background(), "rpc_error", "", refused);
  {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    // A context already cancelled completes at once, on the caller's thread, with the context
    // error, and this call takes no id.
    start(ctx, "echo", "", given_up);
    EXPECT_EQ(given_up.Texts(), std::vector<std::string>{"error: context canceled"});
    EXPECT_EQ(given_up.threads.front(), caller);
  }
  // Ids so far are slow 1 and rpc_error 2, so the cancelled call gets 3; lost is never answered
  // and ends only when the child exits.
  base::ScopedContext running = base::Context::WithCancel(base::Context::Background());
  start(running, "never", "", cancelled);
  start(base::Context::Background(), "never", "", lost);
  ASSERT_TRUE(Eventually([&] { return answered.Texts().size() == 1; }));
  EXPECT_EQ(answered.Texts(), std::vector<std::string>{"ok: slow 200"});
  // The answer completes on a client thread, not the caller's.
  EXPECT_NE(answered.threads.front(), caller);
  ASSERT_TRUE(Eventually([&] { return refused.Texts().size() == 1; }));
  EXPECT_EQ(refused.Texts(), std::vector<std::string>{"error: child says no"});

  running.Cancel();
  ASSERT_TRUE(Eventually([&] { return cancelled.Texts().size() == 1; }));
  EXPECT_EQ(cancelled.Texts(), std::vector<std::string>{"error: context canceled"});
  EXPECT_NE(cancelled.threads.front(), caller) << "the canceller wrote to the child";
  auto cancels = log.WaitFor("notifications/cancelled");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(base::json::Encode(*cancels[0].Find("params")),
            R"({"reason":"caller cancelled request","requestId":3})");  // the call given up had no id
  EXPECT_TRUE(lost.Texts().empty());

  // Exit code 3 makes the child quit, failing the one call still waiting.
  ASSERT_TRUE(c->Notify("test/exit", base::json::RawJson{R"({"code":3})"}).ok());
  ASSERT_TRUE(Eventually([&] { return lost.Texts().size() == 1; }));
  EXPECT_EQ(lost.Texts(), std::vector<std::string>{"error: connection closed while awaiting MCP response"});
  EXPECT_TRUE(c->WaitExited(kChildWait));
  Outcome after;
  // After the exit a start still reports through the completion, at once and with the
  // not-connected error.
  start(base::Context::Background(), "echo", "", after);
  EXPECT_EQ(after.Texts(), std::vector<std::string>{"error: stdio MCP client is not connected"});
  // Nothing ran twice, not even at the close.
  for (Outcome* o : {&answered, &refused, &given_up, &cancelled, &lost}) EXPECT_EQ(o->Texts().size(), 1u);
}

// A child that reads nothing for a while: a start only now starts calls
// while their whole line fits into its input, then refuses, writing nothing
// and handing the completion back; every call it started is answered, none
// cut short, once the child reads again.
TEST_F(StdioClientTest, TryingToStartWritesAWholeRequestOrNothing) {
  auto c = Start();
  ASSERT_TRUE(c);
  std::atomic<int> stopped{0}, echoed{0}, failed{0};
  ToolCallCompletion stop = [&](base::Result<CallToolResult> r) { stopped += r.ok() ? 1 : 100; };
  // The stop_reading call must complete successfully (1, since a failure adds 100) before the
  // flood starts.
  ASSERT_TRUE(c->CallToolAsync(base::Context::Background(), "stop_reading", base::json::RawJson{R"({"ms":1500})"}, {},
                               base::StartMode::kWait, &stop));
  ASSERT_TRUE(Eventually([&] { return stopped.load() != 0; }));
  ASSERT_EQ(stopped.load(), 1);

  // Each request carries 12 << 10 = 12288 bytes of padding, so a few dozen fill the child's input;
  // the loop stops at the first refusal or after 64 tries.
  const std::string args = R"({"pad":")" + std::string(12 << 10, 'p') + R"("})";
  int started = 0;
  bool refused = false;
  for (int i = 0; i < 64 && !refused; i++) {
    // Only an answer whose first text is "echo" counts as echoed; anything else, such as an error
    // or a request cut short, counts as failed.
    ToolCallCompletion done = [&](base::Result<CallToolResult> r) {
      (r.ok() && !r->Content.empty() && r->Content.front().Text == "echo" ? echoed : failed)++;
    };
    if (c->CallToolAsync(base::Context::Background(), "echo", base::json::RawJson{args}, {}, base::StartMode::kOnlyNow,
                         &done)) {
      started++;
      continue;
    }
    refused = true;
    EXPECT_TRUE(static_cast<bool>(done)) << "a refused call keeps its completion";
  }
  EXPECT_TRUE(refused) << "the child's input never filled";
  EXPECT_GT(started, 0);
  EXPECT_EQ(echoed.load() + failed.load(), 0) << "answered while the child read nothing";

  // Once the child reads again, every started call is answered whole, and
  // the input takes calls again.
  ASSERT_TRUE(Eventually([&] { return echoed.load() + failed.load() == started; }));
  EXPECT_EQ(failed.load(), 0);
  bool again = false;
  // Retries until the input has room again; a refused start writes nothing, so repeating it sends
  // no partial line.
  ASSERT_TRUE(Eventually([&] {
    ToolCallCompletion done = [&](base::Result<CallToolResult> r) {
      (r.ok() && !r->Content.empty() && r->Content.front().Text == "echo" ? echoed : failed)++;
    };
    again = c->CallToolAsync(base::Context::Background(), "echo", base::json::RawJson{args}, {},
                             base::StartMode::kOnlyNow, &done);
    return again;
  }));
  // The extra call is answered too, giving started + 1 echoes.
  ASSERT_TRUE(Eventually([&] { return echoed.load() == started + 1; }));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(c->IsClosed());
}

// The exit tool makes the child quit before answering, so the call fails with the
// closed-connection error and on_close reports status 5.
TEST_F(StdioClientTest, ExitInMidCallFailsThatCall) {
  auto c = Start();
  ASSERT_TRUE(c);
  auto r = c->CallTool(base::Context::Background(), "exit", base::json::RawJson{R"({"code":5})"}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "connection closed while awaiting MCP response");
  ASSERT_TRUE(Eventually([&] { return !closes.Reasons().empty(); }));
  EXPECT_EQ(closes.Reasons(), std::vector<std::string>{"child process exited: exit status 5"});
}

// A JSON-RPC error reply fails only that call, with the child's message as the error text, and
// leaves the client open.
TEST_F(StdioClientTest, JsonRpcErrorTextIsTheChildsMessage) {
  auto c = Start();
  ASSERT_TRUE(c);
  auto r = c->CallTool(base::Context::Background(), "rpc_error", {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "child says no");
  EXPECT_FALSE(c->IsClosed());
}

// The echo tool returns the arguments and _meta it received as structured content, so the 3 << 20
// byte value crosses in both directions and only its length is compared.
TEST_F(StdioClientTest, ArgumentsAndMetaReachTheChildAndLargeMessagesPass) {
  auto c = Start();
  ASSERT_TRUE(c);
  const std::string big(3 << 20, 'x');  // far beyond the pipe's buffer, both ways
  const std::string args = R"({"b":")" + big + R"(","a":1})";
  auto r = c->CallTool(base::Context::Background(), "echo", base::json::RawJson{args},
                       base::json::ValueMap{{"remote", base::json::Value(true)}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& got = r->StructuredContent;
  ASSERT_TRUE(got.count("arguments") && got.count("meta"));
  EXPECT_EQ(base::json::Encode(got.at("meta")), R"({"remote":true})");
  const base::json::Value* b = got.at("arguments").Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->as_string().size(), big.size());

  // Without arguments or _meta, neither key is sent.
  ASSERT_TRUE(c->CallTool(base::Context::Background(), "echo", {}, {}).ok());
  EXPECT_EQ(base::json::Encode(*log.With("tools/call").back().Find("params")), R"({"name":"echo"})");
}

// The child ignores SIGTERM and logs stdin-end and sigterm when they happen. Close returns within
// the 300 ms grace and the waiting call fails at once, while the child ends only through the kill
// after the grace, so exit comes at least 300 ms after Close began.
TEST_F(StdioClientTest, CloseEndsInputThenTerminatesThenKillsAfterTheGrace) {
  constexpr auto kGrace = 300ms;
  auto c = Start({"--ignore-sigterm"}, kGrace);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->CallTool(base::Context::Background(), "echo", {}, {}).ok());
  auto waiting =
      std::async(std::launch::async, [&] { return c->CallTool(base::Context::Background(), "never", {}, {}); });
  ASSERT_EQ(log.WaitFor("tools/call", 2).size(), 2u);
  const auto start = std::chrono::steady_clock::now();
  c->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGrace) << "Close waited for the child";
  ASSERT_EQ(waiting.wait_for(kChildWait), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().text(), "connection closed while awaiting MCP response");
  // Both steps reached the child before the kill ended it.
  EXPECT_EQ(log.WaitFor("stdin-end").size(), 1u);
  EXPECT_EQ(log.WaitFor("sigterm").size(), 1u);
  ASSERT_TRUE(c->WaitExited(kChildWait));
  // It ignored SIGTERM, so only the kill after the grace ended it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kGrace);
  EXPECT_EQ(closes.Reasons(), std::vector<std::string>{"client closed"});
  auto after = c->CallTool(base::Context::Background(), "echo", {}, {});
  EXPECT_EQ(after.error().text(), "stdio MCP client is not connected");
}

// A client created with a context ends its child once that context is cancelled, giving the
// context's error text as the close reason.
TEST_F(StdioClientTest, EndOfTheBoundContextClosesTheClient) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  StdioClientOptions opts;
  opts.command = "node";
  opts.args = ChildArgs({"--log", log.path()});
  opts.on_close = closes.Callback();
  auto c = NewStdioClient(ctx, opts);
  ASSERT_TRUE(c.ok()) << c.error().text();
  clients.push_back(*c);
  ASSERT_TRUE((*c)->CallTool(base::Context::Background(), "echo", {}, {}).ok());
  cancel();
  EXPECT_TRUE((*c)->WaitExited(kChildWait));
  ASSERT_TRUE(Eventually([&] { return !closes.Reasons().empty(); }));
  EXPECT_EQ(closes.Reasons(), std::vector<std::string>{"context canceled"});
}

// The error_writer may receive the text after the child exits, hence the polling on the sink.
TEST_F(StdioClientTest, ChildStandardErrorGoesToTheErrorWriter) {
  // Shared with the copying thread, which may outlive the test body.
  struct Sink {
    std::mutex mu;
    std::string got;
  };
  auto sink = std::make_shared<Sink>();
  StdioClientOptions opts;
  opts.command = "node";
  // No --log here; this test reads only standard error.
  opts.args = ChildArgs({"--stderr", "diagnostic line\n"});
  opts.error_writer = [sink](std::string_view s) {
    std::lock_guard lock(sink->mu);
    sink->got.append(s);
  };
  auto c = NewStdioClient(base::Context::Background(), opts);
  ASSERT_TRUE(c.ok()) << c.error().text();
  clients.push_back(*c);
  ASSERT_TRUE((*c)->CallTool(base::Context::Background(), "echo", {}, {}).ok());
  (*c)->Close();
  ASSERT_TRUE((*c)->WaitExited(kChildWait));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(sink->mu);
    return sink->got == "diagnostic line\n";
  }));
}

// However the child ends, the exit hook runs before a waiting call fails or
// the owner hears of the close: what the hook ends cannot outlive a failure.
TEST_F(StdioClientTest, TheExitHookRunsBeforeAnyoneLearnsOfTheExit) {
  enum class End { kExitsOnItsOwn, kKilled, kClosedByOwner };
  for (End end : {End::kExitsOnItsOwn, End::kKilled, End::kClosedByOwner}) {
    SCOPED_TRACE(static_cast<int>(end));
    ChildLog log(dir, "hook" + std::to_string(static_cast<int>(end)) + ".log");
    CloseRecord closes;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> hooks{0};
    StdioClientOptions opts;
    opts.command = "node";
    opts.args = ChildArgs({"--log", log.path()});
    opts.on_close = closes.Callback();
    // Room for the reaping to follow the end of the output under load, so
    // that the reader gives up waiting for it only in a failure.
    opts.exit_reason_grace = 50ms;
    // The hook signals its first entry and then blocks until released; hooks counts runs so that a
    // second run would show.
    opts.on_exit = [&, released](const base::ExitStatus&) {
      // Only the first run sets the promise, since setting a std::promise twice throws.
      if (hooks++ == 0) entered.set_value();
      released.wait();
    };
    auto started = NewStdioClient(base::Context::Background(), opts);
    ASSERT_TRUE(started.ok()) << started.error().text();
    auto c = *started;
    clients.push_back(c);
    auto waiting =
        std::async(std::launch::async, [&] { return c->CallTool(base::Context::Background(), "never", {}, {}); });
    ASSERT_EQ(log.WaitFor("tools/call").size(), 1u);
    // The child ends in one of three ways: its own exit with code 4, SIGKILL from outside, or
    // Close by the owner.
    switch (end) {
      case End::kExitsOnItsOwn:
        ASSERT_TRUE(c->Notify("test/exit", base::json::RawJson{R"({"code":4})"}).ok());
        break;
      case End::kKilled:
        ASSERT_EQ(::kill(c->pid(), SIGKILL), 0);
        break;
      case End::kClosedByOwner:
        c->Close();
        break;
    }
    ASSERT_EQ(entered.get_future().wait_for(kChildWait), std::future_status::ready);
    // Many times the reader's grace: nothing is told while the hook runs.
    EXPECT_EQ(waiting.wait_for(400ms), std::future_status::timeout);
    // WaitExited(0ms) returns false while the hook holds the exit back.
    EXPECT_FALSE(c->WaitExited(0ms));
    // With Close the owner started the close itself, so the empty close record is checked only for
    // the other two ends.
    if (end != End::kClosedByOwner) {
      EXPECT_TRUE(closes.Reasons().empty());
    }
    release.set_value();
    ASSERT_EQ(waiting.wait_for(kChildWait), std::future_status::ready);
    EXPECT_EQ(waiting.get().error().text(), "connection closed while awaiting MCP response");
    EXPECT_TRUE(c->WaitExited(kChildWait));
    ASSERT_TRUE(Eventually([&] { return closes.Reasons().size() == 1u; }));
    // The hook ran once however the child ended.
    EXPECT_EQ(hooks.load(), 1);
    const std::string reason = closes.Reasons()[0];
    switch (end) {
      case End::kExitsOnItsOwn:
        EXPECT_EQ(reason, "child process exited: exit status 4");
        break;
      case End::kKilled:
        EXPECT_EQ(reason, "child process exited: signal: killed");
        break;
      case End::kClosedByOwner:
        EXPECT_EQ(reason, "client closed");
        break;
    }
  }
}

// A write to the child makes no descriptor: with none left, calls still
// go out and come back, and the child is not lost.
TEST_F(StdioClientTest, CallsNeedNoNewDescriptor) {
  auto c = Start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->CallTool(base::Context::Background(), "echo", {}, {}).ok());
  // The current limit is saved to be restored; dropping the soft limit to 256 lets the loop below
  // use up every free descriptor quickly.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlimit low = lim;
  low.rlim_cur = 256;  // quick to exhaust; the client's descriptors lie below it
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<base::UniqueFd> taken;
  // Opens /dev/null until open fails, keeping each UniqueFd so its descriptor stays in use.
  for (base::UniqueFd fd; (fd = base::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))).ok();) {
    taken.push_back(std::move(fd));
  }
  std::vector<base::Result<CallToolResult>> results;
  for (int i = 0; i < 20; i++) results.push_back(c->CallTool(base::Context::Background(), "echo", {}, {}));
  // Read before freeing the descriptors, so it reflects the exhausted state.
  const bool closed = c->IsClosed();
  // Descriptors are freed and the limit restored before any check, so a failing check does not
  // leave the process without descriptors.
  taken.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(closed);
  EXPECT_TRUE(closes.Reasons().empty());
}

// The client's tasks are its own: WaitExited returns only once the close
// that follows the exit (the owner's on_close with it) has returned too.
TEST_F(StdioClientTest, WaitExitedWaitsForTheClientsTasks) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, entered = false, returned = false;
  };
  auto gate = std::make_shared<Gate>();
  StdioClientOptions opts;
  opts.command = "/bin/sh";
  // The child exits at once, so the close after the exit begins without any request.
  opts.args = {"-c", "exit 0"};
  // on_close signals that it has started and then waits for the gate, bounded by kChildWait, so
  // WaitExited can be seen blocking behind it.
  opts.on_close = [gate](StdioClient*, const std::string&) {
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, kChildWait, [&] { return gate->open; });
    gate->returned = true;
  };
  auto c = NewStdioClient(base::Context::Background(), opts);
  ASSERT_TRUE(c.ok()) << c.error().text();
  std::shared_ptr<StdioClient> client = *c;
  clients.push_back(client);
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, kChildWait, [&] { return gate->entered; }));
  }
  // WaitExited runs on another thread and must still be blocked 100 ms later while on_close is
  // held.
  auto waited = std::async(std::launch::async, [client] { return client->WaitExited(kChildWait); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "WaitExited did not wait for on_close";
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  ASSERT_EQ(waited.wait_for(kChildWait), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  std::lock_guard lock(gate->mu);
  // on_close had finished by the time WaitExited returned true.
  EXPECT_TRUE(gate->returned);
}

// The copying of standard error ends with the client, having taken in what
// the child wrote, even while a descendant of the child holds the pipe.
TEST_F(StdioClientTest, TheErrorCopyEndsWithTheClientThoughADescendantHoldsThePipe) {
  struct Sink {
    std::mutex mu;
    std::string got;
  };
  auto sink = std::make_shared<Sink>();
  // alive is moved into the error_writer, so the weak pointer expires only when the writer, and
  // whatever holds it, is destroyed.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> pump_alive = alive;
  const std::string pid_file = dir.Sub("descendant.pid");
  // The backgrounded sleep keeps the standard error pipe open; its pid, written by the script, is
  // killed when the test ends, however it ends.
  base::Defer kill_descendant([&] {
    const std::vector<std::string> lines = testutil::FileLines(pid_file);
    if (!lines.empty()) ::kill(static_cast<pid_t>(std::stoi(lines[0])), SIGKILL);
  });
  {
    StdioClientOptions opts;
    opts.command = "/bin/sh";
    // $0 is the pid file path passed after the script; the sleep's standard output goes to
    // /dev/null but it inherits standard error, so the pipe stays open after the shell exits.
    opts.args = {"-c", "sleep 60 >/dev/null & echo $! > \"$0\"; echo last words >&2; exit 0", pid_file};
    opts.error_writer = [sink, alive = std::move(alive)](std::string_view s) {
      std::lock_guard lock(sink->mu);
      sink->got.append(s);
    };
    auto c = NewStdioClient(base::Context::Background(), std::move(opts));
    ASSERT_TRUE(c.ok()) << c.error().text();
    // The only reference to the client is dropped at the end of this block.
    ASSERT_TRUE((*c)->WaitExited(kChildWait));
  }
  // The client went with the last reference; its end stops the copy.
  EXPECT_TRUE(Eventually([&] { return pump_alive.expired(); })) << "the error copy outlived the client";
  // The descendant did start, so its end of the pipe was really held.
  ASSERT_FALSE(testutil::FileLines(pid_file).empty());
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->got, "last words\n");
}

// A missing program makes NewStdioClient fail with the start error; no client exists, so on_close
// never runs.
TEST_F(StdioClientTest, StartFailureIsReported) {
  StdioClientOptions opts;
  opts.command = dir.Sub("no-such-program");
  opts.on_close = closes.Callback();
  auto c = NewStdioClient(base::Context::Background(), opts);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(),
            "start local MCP process: fork/exec " + dir.Sub("no-such-program") + ": no such file or directory");
  EXPECT_TRUE(closes.Reasons().empty());
}

}  // namespace
}  // namespace kelvor::mcp
