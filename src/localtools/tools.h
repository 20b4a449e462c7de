// The tool registrations, one function per tool, each adding that tool's
// catalogue entry (name, description, input schema, annotations) and handler
// to the server. Engine::RegisterAll calls them in catalogue order. Each
// handler captures only the engine.
#pragma once

namespace kelvor::mcp {
class Server;
}

namespace kelvor::localtools {

class Engine;

// The call observer that counts and records every tool call; registered
// before any tool.
void RegisterCallObserver(Engine& engine, mcp::Server& server);

// Configuration and history tools.
void RegisterGetConfig(Engine& engine, mcp::Server& server);
void RegisterSetConfigValue(Engine& engine, mcp::Server& server);
void RegisterGetRecentToolCalls(Engine& engine, mcp::Server& server);
void RegisterGetUsageStats(Engine& engine, mcp::Server& server);

// File reading tools.
void RegisterReadFile(Engine& engine, mcp::Server& server);
void RegisterReadMultipleFiles(Engine& engine, mcp::Server& server);
void RegisterListDirectory(Engine& engine, mcp::Server& server);
void RegisterGetFileInfo(Engine& engine, mcp::Server& server);

// URL fetching.
void RegisterFetchURL(Engine& engine, mcp::Server& server);

// Search and navigation tools.
void RegisterStartSearch(Engine& engine, mcp::Server& server);
void RegisterGetMoreSearchResults(Engine& engine, mcp::Server& server);
void RegisterStopSearch(Engine& engine, mcp::Server& server);
void RegisterListSearches(Engine& engine, mcp::Server& server);
void RegisterReadFileOutline(Engine& engine, mcp::Server& server);
void RegisterWorkspaceStatus(Engine& engine, mcp::Server& server);
void RegisterSearchSymbols(Engine& engine, mcp::Server& server);

// File editing tools.
void RegisterWriteFile(Engine& engine, mcp::Server& server);
void RegisterEditBlock(Engine& engine, mcp::Server& server);
void RegisterCreateDirectory(Engine& engine, mcp::Server& server);
void RegisterMoveFile(Engine& engine, mcp::Server& server);
void RegisterListCheckpoints(Engine& engine, mcp::Server& server);
void RegisterRestoreCheckpoint(Engine& engine, mcp::Server& server);
void RegisterApplyFileBatch(Engine& engine, mcp::Server& server);

// Commands, terminal sessions and processes.
void RegisterExecCommand(Engine& engine, mcp::Server& server);
void RegisterStartProcess(Engine& engine, mcp::Server& server);
void RegisterInteractWithProcess(Engine& engine, mcp::Server& server);
void RegisterReadProcessOutput(Engine& engine, mcp::Server& server);
void RegisterForceTerminate(Engine& engine, mcp::Server& server);
void RegisterListSessions(Engine& engine, mcp::Server& server);
void RegisterListProcesses(Engine& engine, mcp::Server& server);
void RegisterKillProcess(Engine& engine, mcp::Server& server);

// Diff inspection.
void RegisterInspectDiff(Engine& engine, mcp::Server& server);

}  // namespace kelvor::localtools
