// The exec_command tool: runs one command to completion, as a shell command
// line or as an executable with arguments, under a time-out after which its
// whole process tree is killed, and reports the exit code, duration, working
// directory and both output streams, each bounded by a head-and-tail capture,
// cleaned of terminal noise and spilled to a file when cut.
//
// Each call is independent and may run concurrently with any other; the
// configuration is read through a copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "localtools/exec/command_registry.h"
#include "localtools/guard/config.h"
#include "mcp/types.h"

namespace kelvor::localtools::exec {

namespace json = base::json;

inline constexpr int64_t kExecDefaultTimeoutMS = 30000;
inline constexpr int64_t kExecMaxTimeoutMS = 300000;
inline constexpr int64_t kExecDefaultMaxBytes = 65536;
inline constexpr int64_t kExecMaxMaxBytes = 262144;
inline constexpr int64_t kExecMinMaxBytes = 1024;

// The arguments of exec_command.
struct ExecCommandOptions {
  std::string Command;                     // shell command line, passed on verbatim
  std::vector<std::string> Argv;           // executable and arguments, no shell
  std::string Cwd;                         // working directory
  std::map<std::string, std::string> Env;  // variables to set or override
  std::optional<std::string> Stdin;        // absent: the null device
  int64_t TimeoutMS = 0;                   // below 1: 30000; at most 300000
  std::string Shell;                       // shell for Command
  int64_t MaxBytes = 0;                    // per-stream capture budget
  bool RawOutput = false;                  // skip output cleaning

  template <class V>
  void JsonFields(V& v) {
    v.Field("command", Command, json::kOmitEmpty);
    v.Field("argv", Argv, json::kOmitEmpty);
    v.Field("cwd", Cwd, json::kOmitEmpty);
    v.Field("env", Env, json::kOmitEmpty);
    v.Field("stdin", Stdin, json::kOmitEmpty);
    v.Field("timeout_ms", TimeoutMS, json::kOmitEmpty);
    v.Field("shell", Shell, json::kOmitEmpty);
    v.Field("max_bytes", MaxBytes, json::kOmitEmpty);
    v.Field("raw_output", RawOutput, json::kOmitEmpty);
  }
};

// Runs the command, registered in `commands` while it runs, its time-out and
// stream grace measured on the registry's clock (commands.time()). Argument and
// guardrail failures are errors returned before anything runs, among them a
// command, argument or shell holding a NUL byte ("command contains NUL
// byte", "argv[1] contains NUL byte", "shell contains NUL byte"); `stdin` is
// data and reaches the process byte for byte. A launch failure is
// "exec_command failed to launch: ..." (also "...: server is shutting down"
// once the registry is closed); a time-out or cancellation is a result
// marked as an error result, its text starting with "[ERR_CMD_TIMEOUT] " or
// carrying " | Cancelled: true".
base::Result<mcp::CallToolResult> ExecCommand(const base::Context& ctx, const guard::ConfigManager& config,
                                              CommandRegistry& commands, const ExecCommandOptions& opts);

// How long a run keeps reading its output streams after the process exited
// or the deadline or a cancellation ended it, before it closes them.
inline constexpr auto kStreamGrace = std::chrono::seconds(2);

// The working directory of a command or session: a non-blank `cwd` through
// the path sandbox ("invalid cwd: ...", "cwd is not an accessible directory:
// <path>"), else the configuration's default working directory (may be "").
base::Result<std::string> ResolveWorkingDir(const guard::ConfigManager& config, const std::string& cwd);

}  // namespace kelvor::localtools::exec
