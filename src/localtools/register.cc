/*
 * Builds the pieces every tool registration uses: JSON schema properties, object schemas and
 * annotation hints. It also holds the fixed list of tool registrations and the code that hands
 * each one to the MCP server. Engine::RegisterAll first attaches the call observer, then passes
 * each catalogue entry to Register, which moves its schema, annotations and handler into the
 * server.
 */
#include "localtools/register.h"

#include "localtools/engine.h"
#include "localtools/tools.h"
#include "mcp/server.h"

namespace kelvor::localtools {

namespace {

// Shared by the plain string, integer and boolean properties, which differ only in "type".
json::Value TypedProp(std::string_view type, std::string description) {
  return json::Value(json::ValueMap{{"type", json::Value(type)}, {"description", json::Value(std::move(description))}});
}

}  // namespace

json::ValueMap ObjSchema(json::ValueMap properties, std::vector<std::string> required) {
  // The properties map is copied into the schema, not moved.
  json::ValueMap schema{{"type", json::Value("object")}, {"properties", json::Value(properties)}};
  if (!required.empty()) {
    json::Value::Array names;
    // The names are moved out of the by-value vector, which the caller no longer sees.
    for (auto& r : required) names.emplace_back(std::move(r));
    schema["required"] = json::Value(std::move(names));
  }
  return schema;
}

json::Value StrProp(std::string description) { return TypedProp("string", std::move(description)); }
json::Value IntProp(std::string description) { return TypedProp("integer", std::move(description)); }
json::Value BoolProp(std::string description) { return TypedProp("boolean", std::move(description)); }

json::Value StrArrayProp(std::string description) {
  return json::Value(json::ValueMap{{"type", json::Value("array")},
                                    {"items", json::Value(json::ValueMap{{"type", json::Value("string")}})},
                                    {"description", json::Value(std::move(description))}});
}

json::Value ObjArrayProp(json::ValueMap item_schema, std::string description) {
  return json::Value(json::ValueMap{{"type", json::Value("array")},
                                    {"items", json::Value(item_schema)},
                                    {"description", json::Value(std::move(description))}});
}

json::Value EnumProp(std::vector<std::string> values, std::string def, std::string description) {
  json::Value::Array allowed;
  for (auto& v : values) allowed.emplace_back(std::move(v));
  json::ValueMap prop{{"type", json::Value("string")},
                      {"enum", json::Value(std::move(allowed))},
                      {"default", json::Value(std::move(def))}};
  // An empty description is left out entirely, not written as an empty string.
  if (!description.empty()) prop["description"] = json::Value(std::move(description));
  return json::Value(prop);
}

json::Value StrMapProp(std::string description) {
  return json::Value(
      json::ValueMap{{"type", json::Value("object")},
                     {"additionalProperties", json::Value(json::ValueMap{{"type", json::Value("string")}})},
                     {"description", json::Value(std::move(description))}});
}

// Without a "type" key the schema places no limit on the argument's JSON type.
json::Value AnyProp(std::string description) {
  return json::Value(json::ValueMap{{"description", json::Value(std::move(description))}});
}

mcp::ToolAnnotations ToolHints(std::string title, bool read_only, bool destructive, bool idempotent, bool open_world) {
  mcp::ToolAnnotations a;
  a.Title = std::move(title);
  a.ReadOnlyHint = read_only;
  a.DestructiveHint = destructive;
  a.IdempotentHint = idempotent;
  a.OpenWorldHint = open_world;
  return a;
}

void Register(mcp::Server& server, ToolRegistration registration) {
  ToolEntry& e = registration.entry;
  // The empty braces stand for the output schema, which no tool registers.
  server.RegisterTool(std::move(e.name), std::move(e.description), std::move(e.input_schema), {},
                      std::move(e.annotations), std::move(registration.handler));
}

std::vector<ToolRegistration> ToolCatalogue(Engine& engine) {
  // The numbered groups follow the order of this list, which RegisterAll keeps when it registers
  // the tools.
  return {
      // 1-2: configuration.
      GetConfigTool(engine),
      SetConfigValueTool(engine),
      // 3-5: reading files and URLs.
      ReadFileTool(engine),
      FetchURLTool(engine),
      ReadMultipleFilesTool(engine),
      // 6-11: writing, editing, directories and moves, with the listing and
      // the file information of the reading family between them.
      WriteFileTool(engine),
      EditBlockTool(engine),
      CreateDirectoryTool(engine),
      ListDirectoryTool(engine),
      MoveFileTool(engine),
      GetFileInfoTool(engine),
      // 12-17: background searches, outlines and the workspace status.
      StartSearchTool(engine),
      GetMoreSearchResultsTool(engine),
      StopSearchTool(engine),
      ListSearchesTool(engine),
      ReadFileOutlineTool(engine),
      WorkspaceStatusTool(engine),
      // 18-19: checkpoints.
      ListCheckpointsTool(engine),
      RestoreCheckpointTool(engine),
      // 20: diff inspection.
      InspectDiffTool(engine),
      // 21: symbol search.
      SearchSymbolsTool(engine),
      // 22: multi-file batches.
      ApplyFileBatchTool(engine),
      // 23-30: commands, terminal sessions and processes.
      ExecCommandTool(engine),
      StartProcessTool(engine),
      InteractWithProcessTool(engine),
      ReadProcessOutputTool(engine),
      ForceTerminateTool(engine),
      ListSessionsTool(engine),
      ListProcessesTool(engine),
      KillProcessTool(engine),
      // 31-32: call history and usage.
      GetRecentToolCallsTool(engine),
      GetUsageStatsTool(engine),
  };
}

void Engine::RegisterAll(mcp::Server& server) {
  // The call observer comes first, then the tools in catalogue order.
  RegisterCallObserver(*this, server);
  // Each registration is moved into Register, so the catalogue vector is spent after this loop.
  for (ToolRegistration& r : ToolCatalogue(*this)) Register(server, std::move(r));
}

}  // namespace kelvor::localtools
