// The catalogue entries and handlers of the command and process tools, driven
// through the MCP server as a client's tools/call would.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "exec_fixture.h"
#include "localtools/engine.h"
#include "mcp/server.h"
#include "testutil/result_text.h"
#include "testutil/wait.h"

namespace kelvor::localtools {
namespace {

using testutil::ResultText;

namespace json = base::json;

// Names of the eight exec tools, in the order the catalogue must list them. The first test keeps
// only these names from ListTools, in catalogue order, and compares the whole vector, so a
// missing, duplicated or reordered tool fails it.
const std::vector<std::string> kExecTools = {"exec_command",        "start_process",   "interact_with_process",
                                             "read_process_output", "force_terminate", "list_sessions",
                                             "list_processes",      "kill_process"};

// Each test calls Build once before using server_ or engine_. TearDown then closes the engine,
// drops the server and engine, and checks every marker the test recorded.
class ExecToolsTest : public ::testing::Test {
 protected:
  // The config file is written as conf/config.json only when config_json is non-empty, so Build()
  // starts the engine from its defaults. The engine's tools are registered on a fresh server,
  // which is why Call and ListTools need Build to have run.
  void Build(const std::string& config_json = "") {
    std::string conf = dir_.Sub("conf");
    if (!config_json.empty()) {
      std::filesystem::create_directories(conf);
      std::ofstream(conf + "/config.json") << config_json;
    }
    auto engine = NewEngine(conf);
    ASSERT_TRUE(engine.ok()) << engine.error().text();
    engine_ = *engine;
    server_ = std::make_unique<mcp::Server>("kelvor", "test", "");
    engine_->RegisterAll(*server_);
  }
  // Close runs before the server and engine are released, and the marker check comes last. A
  // process that outlived Close is then reported with the marker that identifies it.
  void TearDown() override {
    if (engine_) engine_->Close();
    server_.reset();
    engine_.reset();
    for (const std::string& m : markers_) EXPECT_TRUE(exec::fixtures::NoneLeft(m)) << m;
  }
  // Goes through CallToolDirect the way a client's tools/call does. An error at the call level
  // (out.Error) fails the test. A tool's own refusal comes back as IsError on the result, which
  // the tests inspect.
  mcp::CallToolResult Call(const std::string& name, const std::string& args) {
    mcp::CallOutcome out = server_->CallToolDirect(base::Context::Background(), name, json::RawJson{args}, {});
    EXPECT_FALSE(out.Error.has_value()) << name;
    return out.Result;
  }

  // Temporary root; its "conf" subdirectory becomes the engine's configuration directory.
  testutil::TempDir dir_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<mcp::Server> server_;
  // Strings from exec::fixtures::UniqueSleep; TearDown expects no process carrying any of them to
  // remain.
  std::vector<std::string> markers_;
};

TEST_F(ExecToolsTest, CatalogueEntriesInOrderWithTheirHints) {
  Build();
  std::vector<mcp::Tool> tools = server_->ListTools();
  std::vector<std::string> ours;
  for (const mcp::Tool& t : tools) {
    if (std::find(kExecTools.begin(), kExecTools.end(), t.Name) != kExecTools.end()) ours.push_back(t.Name);
  }
  // ours is built in catalogue order, so this equality checks order and count as well as presence.
  EXPECT_EQ(ours, kExecTools);
  struct Hints {
    std::string title;
    bool ro, destructive, idempotent;
  };
  const std::map<std::string, Hints> want = {
      {"exec_command", {"Execute Command", false, true, false}},
      {"start_process", {"Start Terminal Process", false, true, false}},
      {"interact_with_process", {"Interact With Process", false, true, false}},
      {"read_process_output", {"Read Process Output", true, false, true}},
      {"force_terminate", {"Force Terminate Session", false, true, true}},
      {"list_sessions", {"List Terminal Sessions", true, false, true}},
      {"list_processes", {"List OS Processes", true, false, true}},
      {"kill_process", {"Kill OS Process", false, true, true}},
  };
  for (const mcp::Tool& t : tools) {
    auto it = want.find(t.Name);
    if (it == want.end()) continue;
    ASSERT_TRUE(t.Annotations.has_value()) << t.Name;
    EXPECT_EQ(t.Annotations->Title, it->second.title);
    EXPECT_EQ(t.Annotations->ReadOnlyHint, it->second.ro) << t.Name;
    EXPECT_EQ(t.Annotations->DestructiveHint, it->second.destructive) << t.Name;
    EXPECT_EQ(t.Annotations->IdempotentHint, it->second.idempotent) << t.Name;
    EXPECT_EQ(t.Annotations->OpenWorldHint, false) << t.Name;
    // None of the exec tools declares an output schema.
    EXPECT_TRUE(t.OutputSchema.empty()) << t.Name;
  }
}

// Schemas are compared as encoded text, so key order (alphabetical in these strings), descriptions
// and types must all match exactly.
TEST_F(ExecToolsTest, SchemasAsListed) {
  Build();
  std::map<std::string, std::string> schemas;
  for (const mcp::Tool& t : server_->ListTools()) schemas[t.Name] = json::Encode(t.InputSchema);
  EXPECT_EQ(
      schemas["kill_process"],
      R"({"properties":{"pid":{"description":"OS Process ID to terminate","type":"integer"}},"required":["pid"],"type":"object"})");
  EXPECT_EQ(schemas["list_sessions"], R"({"properties":{},"type":"object"})");
  EXPECT_EQ(schemas["interact_with_process"],
            R"({"properties":{"input":{"description":"Input line to send to stdin","type":"string"},)"
            R"("pid":{"description":"Session PID returned by start_process","type":"integer"},)"
            R"("timeout_ms":{"description":"Milliseconds to wait for output","type":"integer"}},)"
            R"("required":["pid","input"],"type":"object"})");
  EXPECT_NE(
      schemas["exec_command"].find(
          R"("env":{"additionalProperties":{"type":"string"},"description":"Optional extra environment variables","type":"object"})"),
      std::string::npos);
  EXPECT_NE(
      schemas["exec_command"].find(
          R"x("argv":{"description":"Direct executable + arguments without shell quoting (mutually exclusive with command)","items":{"type":"string"},"type":"array"})x"),
      std::string::npos);
  // exec_command lists no required keys, since either command or argv may carry the program.
  EXPECT_EQ(schemas["exec_command"].find("required"), std::string::npos);
  EXPECT_NE(schemas["start_process"].find(R"("required":["command","timeout_ms"])"), std::string::npos);
}

TEST_F(ExecToolsTest, ReadOnlyModeRefusesOnlyTheToolsThatAct) {
  Build(R"({"accessMode":"read_only"})");
  for (const char* name :
       {"exec_command", "start_process", "interact_with_process", "force_terminate", "kill_process"}) {
    // Refused before decoding: even arguments that are no object.
    mcp::CallToolResult r = Call(name, "[1]");
    // The refusal comes back as a tool error with the same sentence for each tool, differing only
    // in the tool name.
    EXPECT_TRUE(r.IsError) << name;
    EXPECT_EQ(
        ResultText(r),
        fmt::format("blocked by cloud security policy: machine is in Read-Only mode ({} is not permitted)", name));
  }
  // Read-only tools still run and decode their arguments in this mode. No session exists yet, so
  // PID 12 has none.
  EXPECT_EQ(ResultText(Call("read_process_output", R"({"pid":12})")), "no session found for PID 12");
  // Arguments that are a JSON array, not an object, still get the normal answer from
  // list_sessions.
  EXPECT_EQ(ResultText(Call("list_sessions", "[1,2]")), "No active or recent terminal sessions.");
  // A limit given as a string does not make list_processes fail. The check only needs the output
  // to begin with its header row (rfind at position 0 is a starts-with test).
  mcp::CallToolResult r = Call("list_processes", R"({"limit":"five","filter":"PID"})");
  EXPECT_FALSE(r.IsError) << ResultText(r);
  EXPECT_EQ(ResultText(r).rfind("  PID  PPID", 0), 0u);
}

TEST_F(ExecToolsTest, DecodingFollowsEachToolsRule) {
  Build();
  // Keys match without regard to case.
  EXPECT_EQ(ResultText(Call("kill_process", R"({"PID":1})")), "refusing to kill protected PID 1");
  // A pid given as a string is refused while decoding, before the protected-PID check, which is
  // why "refusing" must not appear.
  mcp::CallToolResult r = Call("kill_process", R"({"pid":"123"})");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(ResultText(r).find("refusing"), std::string::npos) << ResultText(r);
  // A non-string env value is refused before any command runs, so no "Exit Code" report is
  // produced.
  r = Call("exec_command", R"({"command":"true","env":{"A":1}})");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(ResultText(r).find("Exit Code"), std::string::npos) << ResultText(r);
  r = Call("start_process", R"({"command":"true","env":{"A":true}})");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(ResultText(r).find("Process"), std::string::npos) << ResultText(r);
}

// readlink on /proc/self/fd/0 prints what the child's stdin is. An absent or null stdin must give
// /dev/null, while an empty string must still give a pipe.
TEST_F(ExecToolsTest, StdinAbsentAndEmptyDiffer) {
  Build();
  mcp::CallToolResult absent = Call("exec_command", R"({"argv":["readlink","/proc/self/fd/0"]})");
  // The newlines on both sides make the match a whole output line.
  EXPECT_NE(ResultText(absent).find("\n/dev/null\n"), std::string::npos) << ResultText(absent);
  mcp::CallToolResult null_stdin = Call("exec_command", R"({"argv":["readlink","/proc/self/fd/0"],"stdin":null})");
  EXPECT_NE(ResultText(null_stdin).find("\n/dev/null\n"), std::string::npos) << ResultText(null_stdin);
  mcp::CallToolResult empty = Call("exec_command", R"({"argv":["readlink","/proc/self/fd/0"],"stdin":""})");
  EXPECT_NE(ResultText(empty).find("\npipe:["), std::string::npos) << ResultText(empty);
}

TEST_F(ExecToolsTest, SessionRoundTripThroughHandlers) {
  Build();
  markers_.push_back(exec::fixtures::UniqueSleep());
  mcp::CallToolResult started = Call("start_process", R"({"command":"cat","timeout_ms":100})");
  ASSERT_FALSE(started.IsError) << ResultText(started);
  // The session PID is taken from the structured content, not parsed from the text.
  int64_t pid = started.StructuredContent.at("pid").as_int();
  // cat echoes the line it was sent, so the answer is exactly "ping\n".
  EXPECT_EQ(ResultText(Call("interact_with_process", fmt::format(R"({{"pid":{},"input":"ping"}})", pid))), "ping\n");
  // With offset 0 the retained output from its start; without, only new output.
  EXPECT_EQ(ResultText(Call("read_process_output", fmt::format(R"({{"pid":{},"offset":0}})", pid))),
            fmt::format("[PID {} - running]\nping\n", pid));
  // The earlier offset-0 read does not consume anything here: "ping" was already returned by
  // interact, so no new output is reported.
  EXPECT_EQ(ResultText(Call("read_process_output", fmt::format(R"({{"pid":{},"timeout_ms":100}})", pid))),
            fmt::format("[PID {} still running, no new output]", pid));
  EXPECT_NE(ResultText(Call("list_sessions", "")).find(fmt::format("PID: {} | Status: running |", pid)),
            std::string::npos);
  // After this the session is gone, so nothing is left for TearDown's marker check.
  EXPECT_EQ(ResultText(Call("force_terminate", fmt::format(R"({{"pid":{}}})", pid))),
            fmt::format("Terminated session PID {}", pid));
}

TEST_F(ExecToolsTest, CloseEndsRunningSessionsAndCommands) {
  Build();
  const std::string m = exec::fixtures::UniqueSleep();
  markers_.push_back(m);
  // The shell runs one sleep in the background and one in the foreground, both carrying the
  // marker. Close must therefore end the whole process group, not just the shell.
  mcp::CallToolResult started =
      Call("start_process", fmt::format(R"({{"command":"sleep {} & sleep {}","timeout_ms":100}})", m, m));
  ASSERT_FALSE(started.IsError) << ResultText(started);
  // exec_command blocks until its command ends, so it runs on its own thread while the main thread
  // calls Close.
  std::thread command([&] { Call("exec_command", fmt::format(R"({{"command":"sleep {} & wait"}})", m)); });
  // Waits until the engine tracks exactly one command, so Close meets a command already
  // registered, not one still starting.
  const bool running = testutil::WaitUntil([&] { return engine_->Commands().size() == 1; }, std::chrono::seconds(5));
  EXPECT_TRUE(running) << "exec_command never registered its process";
  engine_->Close();
  // Both the session's sleeps and the command's sleep carry marker m, so this covers the session
  // and the command together.
  EXPECT_TRUE(exec::fixtures::NoneLeft(m));
  // Joined only after Close, because the thread's call returns only once its command has been
  // ended.
  command.join();
}

}  // namespace
}  // namespace kelvor::localtools
