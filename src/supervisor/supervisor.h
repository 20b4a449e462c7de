// Supervisor owns the remote agent's child tool server: this executable
// started as a local MCP server with KELVOR_REMOTE_DEVICE=true. It starts and
// verifies the child before first use (initialize, then tools/list), notices
// its loss, starts it again lazily on the next call that needs it (one start
// at a time; only failed starts back off), lists its tools, forwards tool
// calls to it with `remote` forced in their _meta, and stops it at shutdown.
// The agent never runs a tool itself; its call relay starts each remote call
// here through the ToolRunner (tool_runner.h).
//
// Nothing a lost child started outlives it: while a supervisor exists the
// process adopts the orphans of its descendants (base/orphans.h), and when a
// child exits (unless cleanly, at shutdown) every process it left behind is
// ended, with its descendants, before the calls that waited on the child
// fail. Processes the agent started itself, and orphans of a session that
// belongs to the user, are spared. A new child is started only once the
// previous one has exited and its leftovers are gone, so they are never
// taken for the new child's.
//
// Safe for concurrent use: calls are not serialised (the child matches
// answers by id). mu_ is never held while a child starts, during the
// handshake, a call or any wait. OnDisconnect runs on a task of the
// supervisor's own, which Shutdown waits for (within its bound) and the
// supervisor's end joins.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/orphans.h"
#include "base/start_mode.h"
#include "base/task_group.h"
#include "env/env.h"
#include "mcp/stdio_client.h"
#include "mcp/types.h"
#include "supervisor/tool_runner.h"

namespace kelvor::supervisor {

namespace json = base::json;

struct Config {
  std::string Command;                // program; empty means the running executable
  std::vector<std::string> Args;      // its arguments (none: local server mode)
  std::vector<std::string> ExtraEnv;  // NAME=value entries added last
  // Called with the reason when the ready child is lost, on a task of its own.
  std::function<void(const std::string& reason)> OnDisconnect;

  // Waits, with the production values as defaults; tests shorten them.
  std::chrono::milliseconds start_timeout{15000};   // handshake and verification together
  std::chrono::milliseconds list_timeout{15000};    // ListTools
  std::chrono::milliseconds call_timeout{1830000};  // CallTool: 30 min 30 s
  std::chrono::milliseconds shutdown_wait{3000};    // Shutdown never waits longer
  std::chrono::milliseconds kill_grace{2000};       // child's SIGTERM-to-SIGKILL grace
  std::chrono::milliseconds leftovers_wait{1000};   // for what a lost child left to die
  // The clock and random numbers of the restart backoff; null:
  // env::Default(). It outlives the supervisor.
  env::Env* env = nullptr;
  // The version the handshake announces; empty means the build's version.
  std::string client_version;
};

// The client name of the handshake.
inline constexpr std::string_view kClientName = "kelvor-remote-client";

class Supervisor : public std::enable_shared_from_this<Supervisor>, public ToolRunner {
 public:
  // Closes a child still running, without waiting for it, and waits for an
  // OnDisconnect still running.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts and verifies a new child and installs it (a previous one is then
  // closed). Fails with "local MCP supervisor is shutting down", "resolve
  // executable path: %w", "start local MCP process: %w", "MCP initialize
  // handshake failed: %w" or "MCP child execution verification (tools/list)
  // failed: %w"; the last two end with the child's last lines of standard
  // error ("; the child's standard error ended with: a | b"), when it wrote
  // any, which are passed on to ours as they come. A failure here does not
  // count toward the backoff.
  base::Error Initialize(const base::Context& ctx);
  // No error once a verified child is ready, after starting one if needed.
  // Within the backoff after failed starts: "local MCP server failed to
  // start %d time(s); next retry in %ds: " and the last start's failure.
  base::Error EnsureReady(const base::Context& ctx);
  // Why the last start in EnsureReady failed; "" once a start succeeded.
  std::string LastStartFailure() const;
  // Whether the current child is ready and its client open.
  bool Ready() const;
  // Time left before the next start may be tried, on the Env's clock; zero
  // when none.
  base::Clock::duration UntilRestartAllowed() const;

  // The child's tools (after EnsureReady), or "local MCP client unavailable"
  // when the child was lost meanwhile.
  base::Result<std::vector<mcp::Tool>> ListTools(const base::Context& ctx);
  // Forwards one tool call (after EnsureReady). _meta is the caller's
  // metadata without cloud_policy_sync, with remote set true, and with
  // cloud_policy_sync true only when policy_sync is set (the agent's own
  // policy push). A JSON-RPC error of the child comes back as its message.
  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                             const json::RawJson& args, const json::ValueMap& metadata,
                                             bool policy_sync);

  // CallTool without waiting for the answer: `*done` runs once with what
  // CallTool would have returned, on the thread that brings it (the child's
  // reader for an answer; see mcp::StdioClient). With kWait, getting a ready
  // child may start one on the caller's thread first; `*done` then runs
  // there when that fails. With kOnlyNow the call starts only when it needs
  // no wait: a child is ready already and the request fits into its input
  // at once; otherwise nothing happens and `*done` is left as it was
  // (false). True once started (`*done` moved from). `ctx` must stay
  // cancellable as long as the call runs.
  bool CallToolAsync(const base::Context& ctx, const std::string& name, const json::RawJson& args,
                     const json::ValueMap& metadata, bool policy_sync, base::StartMode mode,
                     mcp::ToolCallCompletion* done);

  // CallToolAsync of a remote call: its tool, arguments and metadata, no
  // policy sync.
  bool StartCall(const base::Context& ctx, const protocol::RemoteCall& call, base::StartMode mode,
                 mcp::ToolCallCompletion* done) override;

  // Forbids further starts; the current child keeps running.
  void MarkShuttingDown();
  // Forbids further starts and stops the child: its input is closed, then
  // SIGTERM, then SIGKILL after the grace. Returns once the child has exited
  // or shutdown_wait has passed.
  void Shutdown();

 private:
  friend std::shared_ptr<Supervisor> New(Config cfg);
  explicit Supervisor(Config cfg);

  // EnsureReady, then the current client.
  base::Result<std::shared_ptr<mcp::StdioClient>> readyClient(const base::Context& ctx);
  // The close callback of each child's client.
  void handleLocalDisconnect(mcp::StdioClient* client, const std::string& reason);
  // The exit hook of each child's client: ends what the child left running.
  void endLeftovers(const base::ExitStatus& status);

  const Config cfg_;
  env::Env& env_;
  // Keeps the orphans of a lost child within reach.
  const base::OrphanAdoption adoption_;

  mutable base::Mutex mu_;
  std::shared_ptr<mcp::StdioClient> client_ GUARDED_BY(mu_);
  // The child started last, installed or not: the next start waits for its
  // exit once it is closed.
  std::shared_ptr<mcp::StdioClient> last_started_ GUARDED_BY(mu_);
  bool is_ready_ GUARDED_BY(mu_) = false;
  bool is_shutting_down_ GUARDED_BY(mu_) = false;
  int restart_attempts_ GUARDED_BY(mu_) = 0;
  std::optional<base::Clock::time_point> next_restart_at_ GUARDED_BY(mu_);
  std::string last_start_failure_ GUARDED_BY(mu_);
  // Exists while a start runs in EnsureReady; cancelled when it ends.
  std::optional<base::Context> reinit_wait_ GUARDED_BY(mu_);

  // The OnDisconnect tasks; last, so that it goes first.
  base::TaskGroup tasks_;
};

// A supervisor with no child yet.
std::shared_ptr<Supervisor> New(Config cfg);

namespace internal {

// The program and whole environment a child starts with: Command or the
// running executable; our environment, then KELVOR_REMOTE_DEVICE=true, then
// ExtraEnv, later entries replacing earlier ones of the same name.
struct ChildLaunch {
  std::string program;
  std::vector<std::string> env;
};
base::Result<ChildLaunch> ResolveChildLaunch(const Config& cfg);

// The _meta of a forwarded call (see CallTool).
json::ValueMap ForwardedMeta(const json::ValueMap& metadata, bool policy_sync);

}  // namespace internal

}  // namespace kelvor::supervisor
