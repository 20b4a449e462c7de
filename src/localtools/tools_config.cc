// Catalogue entries of the configuration and history tools: get_config,
// set_config_value (also the route of the agent's cloud policy push),
// get_recent_tool_calls and get_usage_stats, and the call observer that
// records every tool call.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "localtools/engine.h"
#include "localtools/read/read_file.h"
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

// The records as a JSON array indented by two, oldest first, within the
// reading tools' output cap: the newest records that fit, then a line that
// says how many older ones were left out.
std::string recentCallsText(const std::vector<guard::ToolCallRecord>& records) {
  constexpr size_t kNoticeRoom = 128;
  const size_t cap = read::kReadOutputCap - kNoticeRoom;
  // Each record's size inside the array, from its own text: every line one
  // level deeper, and a comma and a line feed before it.
  size_t first = records.size();
  size_t total = 4;  // "[\n" and "\n]"
  while (first > 0) {
    const std::string alone = json::Encode(records[first - 1], 2);
    const size_t lines = 1 + static_cast<size_t>(std::count(alone.begin(), alone.end(), '\n'));
    const size_t size = alone.size() + 2 * lines + (first < records.size() ? 2 : 0);
    if (total + size > cap) break;
    total += size;
    --first;
  }
  if (first == 0) return json::Encode(records, 2);
  std::vector<guard::ToolCallRecord> kept(records.begin() + static_cast<std::ptrdiff_t>(first), records.end());
  std::string text = json::Encode(kept, 2);
  while (text.size() > cap && !kept.empty()) {  // the count above was off: drop one more
    kept.erase(kept.begin());
    ++first;
    text = json::Encode(kept, 2);
  }
  return text + fmt::format("\n[... {} older record(s) left out at the {} KiB cap ...]", first,
                            read::kReadOutputCap / 1024);
}

base::Result<mcp::CallToolResult> recentToolCalls(const guard::ConfigManager& config, const RecentCallsArgs& a) {
  std::optional<protocol::Timestamp> since;
  if (!a.since.empty()) {
    // A time that does not parse means no time bound, not an error.
    if (auto t = protocol::Timestamp::Parse(a.since); t.ok()) since = *t;
  }
  auto records = config.RecentCalls(a.maxResults, a.toolName, since);
  if (!records.ok()) return records.error();
  return mcp::TextResult(recentCallsText(*records));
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
