// Catalogue entries of the configuration and history tools: get_config,
// set_config_value (also the route of the agent's cloud policy push),
// get_recent_tool_calls and get_usage_stats, and the call observer that
// records every tool call.
#include <memory>
#include <optional>
#include <string>

#include "base/gofmt.h"
#include "localtools/engine.h"
#include "localtools/register.h"
#include "localtools/tools.h"
#include "mcp/remote_child.h"
#include "mcp/server.h"
#include "protocol/protocol.h"
#include "protocol/timestamp.h"

namespace kelvor::localtools {

namespace {

struct SetConfigArgs {
  std::string key;
  json::RawJson value;  // decoded once the key is known
  template <class V>
  void JsonFields(V& v) {
    v.Field("key", key);
    v.Field("value", value);
  }
};

struct RecentCallsArgs {
  int64_t maxResults = 0;
  std::string toolName;
  std::string since;
  template <class V>
  void JsonFields(V& v) {
    v.Field("maxResults", maxResults);
    v.Field("toolName", toolName);
    v.Field("since", since);
  }
};

// Only the agent's own push carries the flag: the server strips it from
// every call unless it runs as the agent's child.
bool isPolicyPush(const base::Context& ctx) {
  auto [call, found] = mcp::GetToolCallContext(ctx);
  return found && mcp::MetaFlag(call.Meta, mcp::kMetaCloudPolicySync);
}

// The answer of a save, with the save's notice (where the bytes of a file
// that was not taken whole at start-up went) on a line of its own.
std::string withNotice(std::string text, const std::string& notice) {
  if (!notice.empty()) text += "\n" + notice;
  return text;
}

base::Result<mcp::CallToolResult> setConfigValue(guard::ConfigManager& config, const base::Context& ctx,
                                                 const SetConfigArgs& a) {
  if (a.key == mcp::kCloudPolicyConfigKey) {
    if (!isPolicyPush(ctx)) return base::Error::New("unauthorized internal policy key");
    protocol::ClientPolicy policy;
    if (base::Error err = json::Decode(a.value, policy); !err.ok()) return err;
    std::string notice;
    if (base::Error err = config.ApplyCloudPolicy(policy, &notice); !err.ok()) return err;
    return mcp::TextResult(withNotice("Applied cloud policy", notice));
  }

  // Read as Go's `any`: a number beyond a float64's range is refused here.
  json::Value value;
  if (base::Error err = json::Decode(a.value, value); !err.ok()) return err;
  std::string notice;
  if (base::Error err = config.SetValue(a.key, value, &notice); !err.ok()) return err;
  return mcp::TextResult(withNotice("Updated configuration key " + base::Quote(a.key), notice));
}

base::Result<mcp::CallToolResult> recentToolCalls(const guard::ConfigManager& config, const RecentCallsArgs& a) {
  std::optional<protocol::Timestamp> since;
  if (!a.since.empty()) {
    // A time that does not parse means no time bound, not an error.
    if (auto t = protocol::Timestamp::Parse(a.since); t.ok()) since = *t;
  }
  auto records = config.RecentCalls(a.maxResults, a.toolName, since);
  if (!records.ok()) return records.error();
  return mcp::TextResult(json::Encode(*records, 2));
}

}  // namespace

void RegisterCallObserver(Engine& engine, mcp::Server& server) {
  server.AddObserver([e = engine.shared_from_this()](const base::Context& ctx, const std::string& tool_name,
                                                     const std::string& args, const mcp::CallToolResult& result) {
    e->Config().RecordCall(ctx, tool_name, args, result);
  });
}

ToolRegistration GetConfigTool(Engine& engine) {
  return MakeTool<NoArgs>(
      engine,
      {"get_config",
       "Get the complete server configuration as JSON (allowedDirectories, blockedCommands, defaultShell, line "
       "limits).",
       ObjSchema({}), ToolHints("Get Configuration", true, false, true, false)},
      Access::kOpen, Decoding::kNone, [](Engine& e, const base::Context&, const NoArgs&) {
        return mcp::TextResult(json::Encode(e.Config().Get(), 2));
      });
}

ToolRegistration SetConfigValueTool(Engine& engine) {
  return MakeTool<SetConfigArgs>(
      engine,
      {"set_config_value",
       "Set a specific configuration value by key (allowedDirectories, blockedCommands, defaultShell, "
       "fileReadLineLimit, fileWriteLineLimit).",
       ObjSchema(
           {
               {"key", StrProp("Configuration key to update")},
               {"value", AnyProp("New value for the configuration key")},
           },
           {"key", "value"}),
       ToolHints("Set Configuration Value", false, true, true, false)},
      Access::kChecked, Decoding::kStrict,
      [](Engine& e, const base::Context& ctx, const SetConfigArgs& a) { return setConfigValue(e.Config(), ctx, a); });
}

ToolRegistration GetRecentToolCallsTool(Engine& engine) {
  return MakeTool<RecentCallsArgs>(
      engine,
      {"get_recent_tool_calls", "Retrieve recent tool execution history from local bounded JSONL audit log.",
       ObjSchema({
           {"maxResults", IntProp("Maximum entries to return (default 50)")},
           {"toolName", StrProp("Optional tool name filter")},
           {"since", StrProp("Optional ISO-8601 timestamp filter")},
       }),
       ToolHints("Get Recent Tool Calls", true, false, true, false)},
      Access::kOpen, Decoding::kLenient,
      [](Engine& e, const base::Context&, const RecentCallsArgs& a) { return recentToolCalls(e.Config(), a); });
}

ToolRegistration GetUsageStatsTool(Engine& engine) {
  return MakeTool<NoArgs>(engine,
                          {"get_usage_stats", "Get runtime usage statistics for this instance.", ObjSchema({}),
                           ToolHints("Get Usage Stats", true, false, true, false)},
                          Access::kOpen, Decoding::kNone, [](Engine& e, const base::Context&, const NoArgs&) {
                            return mcp::TextResult(json::Encode(e.Config().UsageStats(), 2));
                          });
}

}  // namespace kelvor::localtools
