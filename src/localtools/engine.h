// Engine is the object behind the local tools: it owns the guardrail
// configuration manager and the holders of the tools' long-lived state
// (running commands, terminal sessions, background searches, file
// checkpoints and per-path locks). It has no tool operations of its own: those are free functions of
// the tool families (read, edit, exec, net) or operations of the
// configuration manager, each taking only the parts it needs, and each
// tool's registration (tools.h) hands them those parts. One
// Engine exists per local server process; it is built by NewEngine,
// registered once on the MCP server with RegisterAll, and closed once when
// serving ends.
//
// The Engine has no lock of its own: each object it holds guards its own
// state, so tool handlers may run on any number of threads at once. It is
// always held by a shared_ptr, because registered handlers keep it alive.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/time_source.h"
#include "localtools/edit/atomic.h"
#include "localtools/edit/checkpoint.h"
#include "localtools/exec/command_registry.h"
#include "localtools/exec/session.h"
#include "localtools/guard/config.h"
#include "localtools/read/search.h"

namespace kelvor::mcp {
class Server;
}

namespace kelvor::localtools {

using guard::ConfigManager;

// The commands exec_command is running (localtools/exec/command_registry.h).
using exec::CommandRegistry;

// Terminal sessions keyed by process id (localtools/exec/session.h).
using exec::SessionManager;

// Background search sessions keyed by session id
// (localtools/read/search.h).
using read::SearchManager;

// In-memory file checkpoints (localtools/edit/checkpoint.h).
using edit::CheckpointStore;

// Per-path locks of the file-changing tools (localtools/edit/atomic.h).
using edit::pathLocker;
using PathLocker = edit::pathLocker;

// Room for this many checkpoints in a new engine.
inline constexpr size_t kCheckpointCapacity = 50;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ConfigManager& Config() const { return *config_; }
  CommandRegistry& Commands() const { return *commands_; }
  SessionManager& Sessions() const { return *sessions_; }
  SearchManager& Searches() const { return *searches_; }
  CheckpointStore& Checkpoints() const { return *checkpoints_; }
  PathLocker& PathLocks() const { return *path_locks_; }

  // Kills the process tree of every running command and ends every terminal
  // session, later ones included, then cancels every search. Returns once
  // every process has been signalled, so the server may exit right after.
  // Checkpoints, locks and the configuration need no closing. Safe to call
  // again.
  void Close();

  // Registers the call observer and then ToolCatalogue (tools.h) on
  // `server`. Called once per server, before it serves. Cannot fail.
  void RegisterAll(mcp::Server& server);

 private:
  friend base::Result<std::shared_ptr<Engine>> NewEngine(std::string_view config_dir, const base::TimeSource& time);
  Engine(std::unique_ptr<ConfigManager> config, const base::TimeSource& time);

  // Each held for the Engine's whole life and never replaced.
  const std::unique_ptr<ConfigManager> config_;
  const std::unique_ptr<CommandRegistry> commands_;
  const std::unique_ptr<SessionManager> sessions_;
  const std::unique_ptr<SearchManager> searches_;
  const std::unique_ptr<CheckpointStore> checkpoints_;
  const std::unique_ptr<PathLocker> path_locks_;
};

// Builds the engine on the configuration directory (the value of
// KELVOR_CONFIG_DIR; empty lets the configuration manager choose ~/.kelvor),
// with no commands, no sessions, no searches, an empty checkpoint store and
// the path locks. The commands' deadlines and waits are measured on `time`,
// which outlives the engine.
// Fails only when the configuration manager cannot be built ("create config
// directory: ..."); that error is returned unchanged.
base::Result<std::shared_ptr<Engine>> NewEngine(std::string_view config_dir,
                                                const base::TimeSource& time = base::RealTime());

}  // namespace kelvor::localtools
