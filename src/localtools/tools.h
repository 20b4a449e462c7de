// The tool registrations, one function per tool, each returning that tool's
// catalogue entry (name, description, input schema, annotations), its access
// mark and its handler, built with MakeTool (localtools/register.h). Each
// handler captures only the engine. ToolCatalogue lists them in catalogue
// order; Engine::RegisterAll registers that list.
#pragma once

#include <vector>

#include "localtools/register.h"

namespace kelvor::mcp {
class Server;
}

namespace kelvor::localtools {

class Engine;

// The call observer that counts and records every tool call; registered
// before any tool.
void RegisterCallObserver(Engine& engine, mcp::Server& server);

// The 32 tools in the order tools/list shows them.
std::vector<ToolRegistration> ToolCatalogue(Engine& engine);

// Configuration and history tools.
ToolRegistration GetConfigTool(Engine& engine);
ToolRegistration SetConfigValueTool(Engine& engine);
ToolRegistration GetRecentToolCallsTool(Engine& engine);
ToolRegistration GetUsageStatsTool(Engine& engine);

// File reading tools.
ToolRegistration ReadFileTool(Engine& engine);
ToolRegistration ReadMultipleFilesTool(Engine& engine);
ToolRegistration ListDirectoryTool(Engine& engine);
ToolRegistration GetFileInfoTool(Engine& engine);

// URL fetching.
ToolRegistration FetchURLTool(Engine& engine);

// Search and navigation tools.
ToolRegistration StartSearchTool(Engine& engine);
ToolRegistration GetMoreSearchResultsTool(Engine& engine);
ToolRegistration StopSearchTool(Engine& engine);
ToolRegistration ListSearchesTool(Engine& engine);
ToolRegistration ReadFileOutlineTool(Engine& engine);
ToolRegistration WorkspaceStatusTool(Engine& engine);
ToolRegistration SearchSymbolsTool(Engine& engine);

// File editing tools.
ToolRegistration WriteFileTool(Engine& engine);
ToolRegistration EditBlockTool(Engine& engine);
ToolRegistration CreateDirectoryTool(Engine& engine);
ToolRegistration MoveFileTool(Engine& engine);
ToolRegistration ListCheckpointsTool(Engine& engine);
ToolRegistration RestoreCheckpointTool(Engine& engine);
ToolRegistration ApplyFileBatchTool(Engine& engine);

// Commands, terminal sessions and processes.
ToolRegistration ExecCommandTool(Engine& engine);
ToolRegistration StartProcessTool(Engine& engine);
ToolRegistration InteractWithProcessTool(Engine& engine);
ToolRegistration ReadProcessOutputTool(Engine& engine);
ToolRegistration ForceTerminateTool(Engine& engine);
ToolRegistration ListSessionsTool(Engine& engine);
ToolRegistration ListProcessesTool(Engine& engine);
ToolRegistration KillProcessTool(Engine& engine);

// Diff inspection.
ToolRegistration InspectDiffTool(Engine& engine);

}  // namespace kelvor::localtools
