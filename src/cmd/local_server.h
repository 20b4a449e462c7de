// The local MCP server: the tool engine composed with the MCP server and
// served on standard input and output. This is the mode in which a desktop
// MCP client starts the executable, and in which the remote agent starts
// its child copy (KELVOR_REMOTE_DEVICE exactly "true", mcp/remote_child.h).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/command.h"

namespace kelvor::cmd {

// The variable naming the configuration directory (config.json, the call
// history); unset or empty lets the configuration manager choose ~/.kelvor.
// Every command that reads the configuration takes it from here.
inline constexpr const char* kConfigDirEnv = "KELVOR_CONFIG_DIR";

// The configuration directory named by kConfigDirEnv; "" when it is unset or
// empty, which lets the configuration manager choose ~/.kelvor.
std::string ConfigDirFromEnv();

// The server's name and the instructions text sent in the initialize result.
inline constexpr std::string_view kServerName = "kelvor";
inline constexpr std::string_view kServerInstructions =
    "Kelvor Agent Harness MCP server: locate code via workspace_status/search_symbols/read_file_outline, "
    "review changes via inspect_diff, edit safely via edit_block/apply_file_batch/restore_checkpoint, "
    "and run deterministic commands via exec_command.";

struct LocalServeOptions {
  std::string config_dir;  // "" lets the configuration manager choose ~/.kelvor
  // The remote agent's child: the server honours the _meta key
  // cloud_policy_sync and the usage statistics report remoteDevice.
  bool child_mode = false;
  int in_fd = 0;
  int out_fd = 1;
};

// Builds the engine, serves MCP on the two fds until end of input or the end
// of ctx, then closes the engine. Returns no error at end of input or when
// ctx ended; otherwise the engine construction error or the read error.
base::Error ServeLocal(const base::Context& ctx, const LocalServeOptions& opts);

// ServeLocal on standard input and output with the configuration directory
// from KELVOR_CONFIG_DIR, until end of input or SIGINT/SIGTERM. It decides
// child mode (mcp::TakeRemoteDeviceMarker), the one place that does, and
// removes the marker from the environment: the child stops on SIGTERM only.
// It raises the soft limit on open descriptors to the hard one, and makes
// the process a child subreaper while it serves (base/orphans.h). Must run
// before the process starts other threads.
base::Error RunLocalStdioServer();

// No word, `mcp`, `stdio`: prints the command's help page when the next
// argument is -h or --help; otherwise runs the local server (io's
// run_local_server), ignoring further arguments. A server error is printed as
// "[kelvor] fatal error: ..." on standard error and gives 1.
int RunLocalServerCmd(const Invocation& inv);

}  // namespace kelvor::cmd
