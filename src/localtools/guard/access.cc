// The checks a tool call passes before it runs: the access check by tool
// name and the blocked-command check.
#include <array>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "localtools/guard/config.h"
#include "mcp/remote_child.h"
#include "mcp/types.h"
#include "protocol/command_rules.h"

namespace kelvor::localtools::guard {

namespace {

// These twelve tools are refused whenever the access mode is read-only.
constexpr std::array<std::string_view, 12> kGuardedTools = {
    "move_file",        "edit_block",       "write_file",         "exec_command",
    "kill_process",     "start_process",    "force_terminate",    "apply_file_batch",
    "create_directory", "set_config_value", "restore_checkpoint", "interact_with_process",
};

}  // namespace

std::span<const std::string_view> GuardedTools() { return kGuardedTools; }

bool IsGuardedTool(std::string_view tool_name) {
  for (std::string_view t : kGuardedTools) {
    if (t == tool_name) return true;
  }
  return false;
}

// The cloud-policy flag exempts the call from every check below.
Error ConfigManager::CheckToolAllowed(const base::Context& ctx, std::string_view tool_name) const {
  auto [call, found] = mcp::GetToolCallContext(ctx);
  // Only the agent's own policy push can carry this flag into a call.
  if (found && mcp::MetaFlag(call.Meta, mcp::kMetaCloudPolicySync)) return Error();

  std::string mode;
  bool locked = false;
  {
    // Mode and lock are copied under the reader lock, and the checks run after it is released.
    base::ReaderLock lock(mu_);
    mode = cfg_.AccessMode;
    locked = cfg_.LockModelConfig;
  }
  // The locked configuration blocks only remote calls; a local set_config_value still goes
  // through.
  if (tool_name == "set_config_value" && call.IsRemote && locked) {
    return Error::New("blocked by cloud security policy: sandbox configuration is locked from Kelvor Console");
  }
  // Read-only mode refuses every guarded tool, whether the call is remote or local.
  if (mode == kAccessReadOnly && IsGuardedTool(tool_name)) {
    return Error::New(
        fmt::format("blocked by cloud security policy: machine is in Read-Only mode ({} is not permitted)", tool_name));
  }
  return Error();
}

Error ConfigManager::ValidateCommand(std::string_view command) const {
  std::vector<std::string> patterns;
  {
    base::ReaderLock lock(mu_);
    // The patterns are copied so matching runs without the lock. An empty list allows every
    // command, and the first pattern that matches is named in the error.
    patterns = cfg_.BlockedCommands;
  }
  const protocol::BlockedCommandText text(command);
  for (const std::string& pattern : patterns) {
    if (text.Matches(pattern)) {
      return Error::New(fmt::format("command blocked by safety guardrail matching {}", base::Quote(pattern)));
    }
  }
  return Error();
}

}  // namespace kelvor::localtools::guard
