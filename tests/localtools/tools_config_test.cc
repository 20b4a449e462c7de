// The configuration and history tools through the MCP server: get_config,
// set_config_value (with the cloud policy push), get_recent_tool_calls and
// get_usage_stats, and the call observer.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "localtools/engine.h"
#include "localtools/tools.h"
#include "mcp/server.h"
#include "testutil/result_text.h"
#include "testutil/temp_dir.h"

namespace kelvor::localtools {
namespace {

namespace json = base::json;

// Meta of the agent's policy push. The flag must be the boolean true; the cases below show that a
// string "true" or false is refused.
const json::ValueMap kPolicyPush{{"cloud_policy_sync", json::Value(true)}, {"remote", json::Value(true)}};
// Meta of a remote caller without the push flag; such calls are counted as remote and refused by a
// locked configuration.
const json::ValueMap kRemote{{"remote", json::Value(true)}};

// Decodes a get_recent_tool_calls answer into records, failing the test on text that does not
// decode.
std::vector<guard::ToolCallRecord> Records(const std::string& text) {
  std::vector<guard::ToolCallRecord> out;
  base::Error err = json::Decode(text, out);
  EXPECT_TRUE(err.ok()) << text << ": " << err.text();
  return out;
}

// Start can run more than once. Each run builds a new engine and server on the same directory, so
// saved configuration and the history file carry over between them.
class ConfigToolsTest : public ::testing::Test {
 protected:
  // Builds the engine (after any config.json the test wrote) and a server
  // with the observer and the four tools.
  void Start(bool policy_sync_trusted = false) {
    // The engine reads config.json from dir_ here, so WriteConfig must come before Start.
    auto e = NewEngine(dir_);
    ASSERT_TRUE(e.ok()) << e.error().text();
    engine_ = std::move(e).value();
    server_ = std::make_unique<mcp::Server>("kelvor", "0", "");
    // Whether the server accepts policy-push meta from its clients. When false, every push fails
    // whatever the meta says.
    server_->SetPolicySyncTrusted(policy_sync_trusted);
    // The observer records each call through the server in the history and counts it in the usage
    // statistics.
    RegisterCallObserver(*engine_, *server_);
    Register(*server_, GetConfigTool(*engine_));
    Register(*server_, SetConfigValueTool(*engine_));
    Register(*server_, GetRecentToolCallsTool(*engine_));
    Register(*server_, GetUsageStatsTool(*engine_));
  }

  void WriteConfig(const std::string& text) const { std::ofstream(dir_ + "/config.json") << text; }

  mcp::CallToolResult Call(const std::string& tool, const std::string& args, const json::ValueMap& meta = {}) {
    // Calls the tool directly with raw argument text. A protocol-level Error is never expected;
    // tool failures arrive as IsError results.
    mcp::CallOutcome out = server_->CallToolDirect(base::Context::Background(), tool, json::RawJson{args}, meta);
    EXPECT_FALSE(out.Error.has_value()) << tool;
    return out.Result;
  }
  // The text of a successful call.
  std::string Text(const std::string& tool, const std::string& args, const json::ValueMap& meta = {}) {
    mcp::CallToolResult r = Call(tool, args, meta);
    EXPECT_FALSE(r.IsError) << tool << " " << args << ": " << testutil::ResultText(r);
    // Each of these tools answers with exactly one content item.
    EXPECT_EQ(r.Content.size(), 1u);
    return testutil::ResultText(r);
  }
  // The error text of a failed call.
  std::string Failure(const std::string& tool, const std::string& args, const json::ValueMap& meta = {}) {
    mcp::CallToolResult r = Call(tool, args, meta);
    EXPECT_TRUE(r.IsError) << tool << " " << args << " succeeded";
    return testutil::ResultText(r);
  }
  // A copy of the engine's configuration as it is at the time of the call.
  guard::Config Config() const { return engine_->Config().Get(); }

  testutil::TempDir tmp_;
  // Initialised from tmp_, which is declared first and so already exists.
  const std::string dir_ = tmp_.path();
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<mcp::Server> server_;
};

TEST_F(ConfigToolsTest, GetConfigPrintsTheConfigurationIndented) {
  Start();
  const std::string text = Text("get_config", "{}");
  // Two-space indentation, and equal to the defaults since no config.json was written.
  EXPECT_EQ(text, json::Encode(guard::DefaultConfig(), 2));
  EXPECT_NE(text.find("\n  \"allowedDirectories\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(":(){ :|:\u0026 };:")"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  // Arguments are ignored, whatever they are.
  EXPECT_EQ(Text("get_config", "[1,2]"), text);
  // Non-object arguments are ignored too.
  EXPECT_EQ(Text("get_config", "\"x\""), text);
}

struct SetCase {
  std::string name;
  std::string args;
  std::string want;  // the result text
  bool fails;
};

TEST_F(ConfigToolsTest, SetConfigValueDecodesStrictly) {
  Start();
  // Keys match without case, and a fractional line limit of 2.9 becomes 2. Null clears a list.
  // accessMode and the reserved key in another case are refused as unsupported. A missing or
  // ill-typed value fails with a decoding message.
  const std::vector<SetCase> cases = {
      {"shell", R"({"key":"defaultShell","value":"/bin/zsh"})", R"(Updated configuration key "defaultShell")", false},
      {"key matched without case", R"({"KEY":"fileReadLineLimit","Value":2.9})",
       R"(Updated configuration key "fileReadLineLimit")", false},
      {"null list", R"({"key":"blockedCommands","value":null})", R"(Updated configuration key "blockedCommands")",
       false},
      {"quoted key", R"({"key":"a\"b","value":1})", R"(unsupported config key: a"b)", true},
      {"missing value", R"({"key":"defaultShell"})", "unexpected end of JSON input", true},
      {"key of the wrong type", R"({"key":5,"value":"x"})", "json: cannot unmarshal number 5 into Go struct field",
       true},
      {"not an object", "[]", "json: cannot unmarshal array", true},
      {"refused value", R"({"key":"fileWriteLineLimit","value":"100"})",
       "fileWriteLineLimit must be a positive integer", true},
      {"access mode cannot be set", R"({"key":"accessMode","value":"read_only"})", "unsupported config key: accessMode",
       true},
      {"reserved key in other case is ordinary", R"({"key":"__CLOUD_POLICY__","value":{}})",
       "unsupported config key: __CLOUD_POLICY__", true},
  };
  for (const auto& c : cases) {
    mcp::CallToolResult r = Call("set_config_value", c.args);
    ASSERT_EQ(r.Content.size(), 1u) << c.name;
    EXPECT_EQ(r.IsError, c.fails) << c.name << ": " << r.Content[0].Text;
    if (c.fails) {
      // For failures only the start of the message is compared, since decoding errors go on with
      // detail.
      EXPECT_EQ(r.Content[0].Text.rfind(c.want, 0), 0u) << c.name << ": got " << r.Content[0].Text;
    } else {
      EXPECT_EQ(r.Content[0].Text, c.want) << c.name;
    }
  }
  // Only the three successful updates took effect. The failed ones left access mode at full and
  // the write limit at its default of 10000.
  const guard::Config cfg = Config();
  EXPECT_EQ(cfg.DefaultShell, "/bin/zsh");
  EXPECT_EQ(cfg.FileReadLineLimit, 2);
  EXPECT_TRUE(cfg.BlockedCommands.empty());
  EXPECT_EQ(cfg.AccessMode, "full");
  EXPECT_EQ(cfg.FileWriteLineLimit, 10000);
}

TEST_F(ConfigToolsTest, CloudPolicyPushNeedsTheTrustedFlag) {
  const std::string push =
      R"({"key":"__cloud_policy__","value":{"access_mode":"read_only","allowed_directories":["/w"]}})";
  struct Case {
    std::string name;
    bool trusted;
    json::ValueMap meta;
  };
  // Each refused case starts a fresh engine and server, and none of them may change the
  // configuration.
  const std::vector<Case> refused = {
      {"no meta", true, {}},
      {"flag as text", true, {{"cloud_policy_sync", json::Value("true")}}},
      {"flag false", true, {{"cloud_policy_sync", json::Value(false)}}},
      {"flag from a client of an untrusted server", false, kPolicyPush},
  };
  for (const auto& c : refused) {
    Start(c.trusted);
    EXPECT_EQ(Failure("set_config_value", push, c.meta), "unauthorized internal policy key") << c.name;
    EXPECT_EQ(Config(), guard::DefaultConfig()) << c.name;
  }

  // With a trusted server and the boolean flag the push goes through. It sets access mode and
  // allowed directories, and blocked commands end up empty.
  Start(true);
  EXPECT_EQ(Text("set_config_value", push, kPolicyPush), "Applied cloud policy");
  guard::Config cfg = Config();
  EXPECT_EQ(cfg.AccessMode, "read_only");
  EXPECT_EQ(cfg.AllowedDirectories, std::vector<std::string>{"/w"});
  EXPECT_TRUE(cfg.BlockedCommands.empty());

  // The policy is decoded strictly.
  EXPECT_EQ(Failure("set_config_value", R"({"key":"__cloud_policy__","value":[1]})", kPolicyPush)
                .rfind("json: cannot unmarshal array", 0),
            0u);
  // A push without a value fails like any other missing value.
  EXPECT_EQ(Failure("set_config_value", R"({"key":"__cloud_policy__"})", kPolicyPush), "unexpected end of JSON input");

  // A push is neither counted nor recorded: the history holds only the
  // four refused attempts.
  const auto records = Records(Text("get_recent_tool_calls", "{}"));
  EXPECT_EQ(records.size(), refused.size());
  for (const auto& r : records) EXPECT_TRUE(r.IsError) << r.Arguments.text;
  // Counts belong to the last engine only and include the history read, but not this stats call
  // itself.
  EXPECT_NE(Text("get_usage_stats", "{}").find("\"totalCalls\": 1,"), std::string::npos)
      << "only get_recent_tool_calls was counted";
}

TEST_F(ConfigToolsTest, FirstSaveOverABrokenFileSaysWhereItsBytesWent) {
  // The trailing comma makes this undecodable.
  const std::string broken = R"({"allowedDirectories": ["/w"],})";
  // This notice is appended to the answer of the first save only.
  const std::string notice = "\n" + dir_ + "/config.json could not be decoded at start-up; its bytes are kept in " +
                             dir_ + "/config.json.invalid";
  // The agent's policy push is a save like any other.
  WriteConfig(broken);
  Start(true);
  EXPECT_EQ(Text("set_config_value", R"({"key":"__cloud_policy__","value":{"access_mode":"full"}})", kPolicyPush),
            "Applied cloud policy" + notice);
  // The broken bytes are kept verbatim beside the configuration.
  EXPECT_EQ(tmp_.ReadFile("config.json.invalid"), broken);
  // A second save carries no notice.
  EXPECT_EQ(Text("set_config_value", R"({"key":"defaultShell","value":"/bin/sh"})"),
            "Updated configuration key \"defaultShell\"");
}

TEST_F(ConfigToolsTest, ReadOnlyModeRefusesBeforeDecoding) {
  WriteConfig(R"({"accessMode":"read_only"})");
  Start(true);
  const std::string refusal =
      "blocked by cloud security policy: machine is in Read-Only mode (set_config_value is not permitted)";
  // The refusal comes before decoding, so text that is not even JSON, or a reserved key sent
  // without push meta, gets the same message.
  EXPECT_EQ(Failure("set_config_value", R"({"key":"defaultShell","value":"/bin/zsh"})"), refusal);
  EXPECT_EQ(Failure("set_config_value", "not even json"), refusal);
  EXPECT_EQ(Failure("set_config_value", R"({"key":"__cloud_policy__","value":{}})"), refusal);
  // Only the agent's push passes.
  EXPECT_EQ(Text("set_config_value", R"({"key":"__cloud_policy__","value":{}})", kPolicyPush), "Applied cloud policy");
  EXPECT_EQ(Config().AccessMode, "full");
}

TEST_F(ConfigToolsTest, LockedConfigurationRefusesRemoteCallersOnly) {
  WriteConfig(R"({"lockModelConfig":true})");
  Start();
  const std::string args = R"({"key":"defaultShell","value":"/bin/zsh"})";
  // lockModelConfig refuses only calls marked remote; the local call below still succeeds.
  EXPECT_EQ(Failure("set_config_value", args, kRemote),
            "blocked by cloud security policy: sandbox configuration is locked from Kelvor Console");
  EXPECT_NE(Config().DefaultShell, "/bin/zsh");
  EXPECT_EQ(Text("set_config_value", args), R"(Updated configuration key "defaultShell")");
  EXPECT_EQ(Config().DefaultShell, "/bin/zsh");
}

TEST_F(ConfigToolsTest, RecentToolCallsShowsEarlierCallsOldestFirst) {
  Start();
  // An empty history is answered as an empty array.
  EXPECT_EQ(Text("get_recent_tool_calls", "{}"), "[]") << "no history yet";
  Text("get_config", "{}");
  // Sensitive arguments such as the token field are stored redacted in the history.
  Failure("set_config_value", R"({"key":"nope","value":1,"token":"s3cr3t"})", kRemote);
  // get_usage_stats accepts empty argument text.
  Text("get_usage_stats", "");

  const std::string text = Text("get_recent_tool_calls", "{}");
  const auto records = Records(text);
  // The history call itself is recorded only after it answers, so it is not among its own results.
  ASSERT_EQ(records.size(), 3u) << text;
  EXPECT_EQ(records[0].ToolName, "get_config");
  EXPECT_EQ(records[0].Arguments.text, "{}");
  EXPECT_EQ(records[1].ToolName, "set_config_value");
  EXPECT_EQ(records[1].Arguments.text, R"({"key":"nope","value":1,"token":"[REDACTED]"})");
  EXPECT_TRUE(records[1].IsRemote);
  EXPECT_TRUE(records[1].IsError);
  EXPECT_EQ(records[2].ToolName, "get_usage_stats");
  // Indented by two spaces, the arguments too.
  EXPECT_EQ(text.rfind("[\n  {\n    \"timestamp\": \"", 0), 0u) << text;
  EXPECT_NE(text.find("\"arguments\": {\n      \"key\": \"nope\",\n"), std::string::npos) << text;

  struct Case {
    std::string name, args;
    std::vector<std::string> tools;
  };
  // maxResults keeps the newest N, still oldest first. A wrong-typed maxResults, an unparsable
  // since and non-object arguments all fall back to the defaults. since keeps only calls at or
  // after that time, and maxResults 1 then leaves the newest.
  const std::vector<Case> cases = {
      {"max", R"({"maxResults":2})", {"set_config_value", "get_usage_stats"}},
      {"tool filter", R"({"toolName":"get_config"})", {"get_config"}},
      {"max of the wrong type means the default",
       R"({"maxResults":"2"})",
       {"get_config", "set_config_value", "get_usage_stats"}},
      {"since that does not parse means no bound",
       R"({"since":"last tuesday"})",
       {"get_config", "set_config_value", "get_usage_stats"}},
      {"since in the future", R"({"since":"2999-01-01T00:00:00.5Z"})", {}},
      {"since in the past", R"({"since":"2000-01-01T00:00:00+02:00","maxResults":1})", {"get_usage_stats"}},
      {"arguments that are not an object", "[1]", {"get_config", "set_config_value", "get_usage_stats"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : Records(Text("get_recent_tool_calls", c.args))) got.push_back(r.ToolName);
    EXPECT_EQ(got, c.tools) << c.name << ": " << c.args;
  }
}

// The answer stays within the reading tools' 128 KiB cap however many
// records are asked for: the newest ones, and how many older ones were left
// out.
TEST_F(ConfigToolsTest, RecentToolCallsAnswersWithinTheCap) {
  Start();
  std::string history;
  // 40 records of about 10 KB each come to about 400 KB, well over the 128 KiB cap.
  for (int i = 0; i < 40; ++i) {
    history += R"({"timestamp":"2026-01-31T17:04:05Z","toolName":"write_file","arguments":{"i":)" + std::to_string(i) +
               R"(,"content":")" + std::string(10000, 'c') + R"("},"isRemote":false,"isError":false})" + "\n";
  }
  std::ofstream(dir_ + "/tool-history.jsonl") << history;

  const std::string text = Text("get_recent_tool_calls", R"({"maxResults":1000})");
  // The whole answer, notice included, stays within 128 KiB.
  EXPECT_LE(text.size(), 128u * 1024);
  const size_t notice_at = text.rfind("\n[... ");
  ASSERT_NE(notice_at, std::string::npos) << text.substr(text.size() - 200);
  // The part before the notice is a complete JSON array on its own.
  const auto records = Records(text.substr(0, notice_at));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(text.substr(notice_at), "\n[... " + std::to_string(40 - records.size()) +
                                        " older record(s) left out at the 128 KiB cap ...]");
  for (size_t k = 0; k < records.size(); ++k) {
    auto v = json::Parse(records[k].Arguments.text);
    ASSERT_TRUE(v.ok());
    // The kept records are the newest, oldest first: with n kept, record k has i equal to 40 - n +
    // k. For example, 12 kept gives i from 28 to 39.
    EXPECT_EQ(v->Find("i")->as_double(), static_cast<double>(40 - records.size() + k)) << "the newest, in order";
  }
  // Over 100 KiB shows records were packed in up to the cap, not cut off early.
  EXPECT_GT(text.size(), 100u * 1024) << "as many as fit";

  // Within the cap the answer is the plain array, as before.
  const std::string few = Text("get_recent_tool_calls", R"({"maxResults":3})");
  EXPECT_EQ(few.find("[... "), std::string::npos);
  EXPECT_EQ(Records(few).size(), 3u);
}

TEST_F(ConfigToolsTest, UsageStatsCountsCalls) {
  Start();
  Text("get_config", "{}");
  Failure("set_config_value", "{}", kRemote);
  // Arguments of any form are ignored.
  const std::string text = Text("get_usage_stats", "[]");
  auto v = json::Parse(text);
  ASSERT_TRUE(v.ok()) << text;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->as_object()) keys.push_back(k);
  // Keys come out sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "failedCalls", "platform", "remoteCalls", "remoteDevice",
                                            "totalCalls", "uptimeSeconds"}));
  // The failed remote call counts in all three counters, and this stats call is not yet counted.
  EXPECT_EQ(v->Find("totalCalls")->as_double(), 2);
  EXPECT_EQ(v->Find("remoteCalls")->as_double(), 1);
  EXPECT_EQ(v->Find("failedCalls")->as_double(), 1);
  EXPECT_EQ(v->Find("platform")->as_string(), "linux");
  // Indented by two spaces.
  EXPECT_EQ(text.rfind("{\n  \"arch\": ", 0), 0u) << text;
}

TEST_F(ConfigToolsTest, RegisterAllPutsTheseToolsAtBothEnds) {
  auto e = NewEngine(dir_);
  ASSERT_TRUE(e.ok());
  mcp::Server server("kelvor", "0", "");
  (*e)->RegisterAll(server);
  const auto tools = server.ListTools();
  ASSERT_GE(tools.size(), 4u);
  EXPECT_EQ(tools[0].Name, "get_config");
  EXPECT_EQ(tools[1].Name, "set_config_value");
  EXPECT_EQ(tools[tools.size() - 2].Name, "get_recent_tool_calls");
  EXPECT_EQ(tools.back().Name, "get_usage_stats");
  // The observer is registered too: a call lands in the history.
  server.CallToolDirect(base::Context::Background(), "get_config", {}, {});
  // The history read straight from the engine's configuration holds the single call.
  auto recent = (*e)->Config().RecentCalls(0, "", std::nullopt);
  ASSERT_TRUE(recent.ok());
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].ToolName, "get_config");
  (*e)->Close();
}

TEST_F(ConfigToolsTest, CatalogueEntries) {
  Start();
  const auto tools = server_->ListTools();
  // Only the four tools; the observer adds no catalogue entry.
  ASSERT_EQ(tools.size(), 4u);
  // Entry keys keep a fixed order (name, description, inputSchema, annotations), while keys inside
  // the schema are sorted.
  EXPECT_EQ(json::Encode(tools[0]),
            R"({"name":"get_config","description":"Get the complete server configuration as JSON )"
            R"((allowedDirectories, blockedCommands, defaultShell, line limits).",)"
            R"("inputSchema":{"properties":{},"type":"object"},)"
            R"("annotations":{"title":"Get Configuration","readOnlyHint":true,"destructiveHint":false,)"
            R"("idempotentHint":true,"openWorldHint":false}})");
  EXPECT_EQ(json::Encode(tools[1]),
            R"({"name":"set_config_value","description":"Set a specific configuration value by key )"
            R"((allowedDirectories, blockedCommands, defaultShell, fileReadLineLimit, fileWriteLineLimit).",)"
            R"("inputSchema":{"properties":{"key":{"description":"Configuration key to update","type":"string"},)"
            R"("value":{"description":"New value for the configuration key"}},"required":["key","value"],)"
            R"("type":"object"},"annotations":{"title":"Set Configuration Value","readOnlyHint":false,)"
            R"("destructiveHint":true,"idempotentHint":true,"openWorldHint":false}})");
  EXPECT_EQ(json::Encode(tools[2]),
            R"({"name":"get_recent_tool_calls","description":"Retrieve recent tool execution history from local )"
            R"(bounded JSONL audit log.","inputSchema":{"properties":{"maxResults":{"description":"Maximum )"
            R"x(entries to return (default 50)","type":"integer"},"since":{"description":"Optional ISO-8601 )x"
            R"(timestamp filter","type":"string"},"toolName":{"description":"Optional tool name filter",)"
            R"("type":"string"}},"type":"object"},"annotations":{"title":"Get Recent Tool Calls",)"
            R"("readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})");
  EXPECT_EQ(json::Encode(tools[3]),
            R"({"name":"get_usage_stats","description":"Get runtime usage statistics for this instance.",)"
            R"("inputSchema":{"properties":{},"type":"object"},"annotations":{"title":"Get Usage Stats",)"
            R"("readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})");
}

}  // namespace
}  // namespace kelvor::localtools
