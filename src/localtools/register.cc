#include "localtools/register.h"

#include "localtools/engine.h"
#include "localtools/tools.h"
#include "mcp/server.h"

namespace kelvor::localtools {

namespace {

json::Value TypedProp(std::string_view type, std::string description) {
  return json::Value(json::ValueMap{{"type", json::Value(type)}, {"description", json::Value(std::move(description))}});
}

}  // namespace

json::ValueMap ObjSchema(json::ValueMap properties, std::vector<std::string> required) {
  json::ValueMap schema{{"type", json::Value("object")}, {"properties", json::Value(properties)}};
  if (!required.empty()) {
    json::Value::Array names;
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
  if (!description.empty()) prop["description"] = json::Value(std::move(description));
  return json::Value(prop);
}

json::Value StrMapProp(std::string description) {
  return json::Value(json::ValueMap{{"type", json::Value("object")},
                                    {"additionalProperties", json::Value(json::ValueMap{{"type", json::Value("string")}})},
                                    {"description", json::Value(std::move(description))}});
}

json::Value AnyProp(std::string description) {
  return json::Value(json::ValueMap{{"description", json::Value(std::move(description))}});
}

mcp::ToolAnnotations ToolHints(std::string title, bool read_only, bool destructive, bool idempotent,
                               bool open_world) {
  mcp::ToolAnnotations a;
  a.Title = std::move(title);
  a.ReadOnlyHint = read_only;
  a.DestructiveHint = destructive;
  a.IdempotentHint = idempotent;
  a.OpenWorldHint = open_world;
  return a;
}

void Engine::RegisterAll(mcp::Server& server) {
  // The call observer comes first, then the tools in catalogue order; each
  // tool family adds its registrations here as it lands.
  RegisterCallObserver(*this, server);

  // 1-2: configuration.
  RegisterGetConfig(*this, server);
  RegisterSetConfigValue(*this, server);

  // 3-5: reading files and URLs.
  RegisterReadFile(*this, server);
  RegisterFetchURL(*this, server);
  RegisterReadMultipleFiles(*this, server);

  // 6-8, 10: writing, editing, directories and moves.
  RegisterWriteFile(*this, server);
  RegisterEditBlock(*this, server);
  RegisterCreateDirectory(*this, server);
  RegisterListDirectory(*this, server);  // 9
  RegisterMoveFile(*this, server);
  RegisterGetFileInfo(*this, server);  // 11

  // 12-17: background searches, outlines and the workspace status.
  RegisterStartSearch(*this, server);
  RegisterGetMoreSearchResults(*this, server);
  RegisterStopSearch(*this, server);
  RegisterListSearches(*this, server);
  RegisterReadFileOutline(*this, server);
  RegisterWorkspaceStatus(*this, server);

  // 18-19: checkpoints.
  RegisterListCheckpoints(*this, server);
  RegisterRestoreCheckpoint(*this, server);

  // 20: diff inspection.
  RegisterInspectDiff(*this, server);

  // 21: symbol search.
  RegisterSearchSymbols(*this, server);

  // 22: multi-file batches.
  RegisterApplyFileBatch(*this, server);

  // 23-30: commands, terminal sessions and processes.
  RegisterExecCommand(*this, server);
  RegisterStartProcess(*this, server);
  RegisterInteractWithProcess(*this, server);
  RegisterReadProcessOutput(*this, server);
  RegisterForceTerminate(*this, server);
  RegisterListSessions(*this, server);
  RegisterListProcesses(*this, server);
  RegisterKillProcess(*this, server);

  // 31-32: call history and usage.
  RegisterGetRecentToolCalls(*this, server);
  RegisterGetUsageStats(*this, server);
}

}  // namespace kelvor::localtools
