// The terminal-session tools: start_process, interact_with_process,
// read_process_output, force_terminate and list_sessions. They start a shell
// process in the background, wait until it is ready, send it input lines,
// read what it prints, and stop it. Safe for concurrent use; every wait is
// bounded by its time-out and ends early when the call's context ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "localtools/exec/session.h"
#include "localtools/guard/config.h"
#include "mcp/types.h"

namespace kelvor::localtools::exec {

namespace json = base::json;

inline constexpr int64_t kStartDefaultTimeoutMS = 10000;
inline constexpr int64_t kInteractDefaultTimeoutMS = 5000;
inline constexpr int64_t kReadDefaultTimeoutMS = 2000;
// A session counts as settled after this long without new output.
inline constexpr auto kSettleQuiet = std::chrono::milliseconds(150);

// The arguments of start_process.
struct StartProcessOptions {
  std::string Command;
  int64_t TimeoutMS = 0;  // below 1: 10000; no upper bound
  std::string Shell;
  std::string Cwd;
  std::map<std::string, std::string> Env;
  std::string ReadyPattern;  // RE2 expression; literal text when it does not compile
  bool RawOutput = false;

  template <class V>
  void JsonFields(V& v) {
    v.Field("command", Command);
    v.Field("timeout_ms", TimeoutMS);
    v.Field("shell", Shell, json::kOmitEmpty);
    v.Field("cwd", Cwd, json::kOmitEmpty);
    v.Field("env", Env, json::kOmitEmpty);
    v.Field("ready_pattern", ReadyPattern, json::kOmitEmpty);
    v.Field("raw_output", RawOutput, json::kOmitEmpty);
  }
};

// Starts the session and waits for the ready pattern, the time-out or the
// process's exit; the result carries status "matched_ready", "running" or
// "exited". A cancelled call kills the process and returns the context's
// error.
base::Result<mcp::CallToolResult> StartProcessEx(const base::Context& ctx, const guard::ConfigManager& config,
                                                 SessionManager& sessions, const StartProcessOptions& opts);

// Sends `input` plus a line feed (unless it ends with one) and returns the
// output once the process has been quiet for 150 ms, or at the time-out
// (below 1: 5000 ms). Writing never blocks past the time-out or the context.
// The input is a command line for the session's shell, so it passes the
// blocked-command check as start_process's command does.
base::Result<mcp::CallToolResult> InteractWithProcess(const base::Context& ctx, const guard::ConfigManager& config,
                                                      SessionManager& sessions, int64_t pid, const std::string& input,
                                                      int64_t timeout_ms);

// Without `offset`: the new output, waiting up to the time-out (below 1:
// 2000 ms). With `offset`: a raw slice of the retained output (a negative
// offset counts from the end), `length` bytes at most when at least 1.
base::Result<mcp::CallToolResult> ReadProcessOutput(const base::Context& ctx, SessionManager& sessions, int64_t pid,
                                                    int64_t timeout_ms, std::optional<int64_t> offset,
                                                    std::optional<int64_t> length);

// Closes the session's input and kills its process tree unless it has
// exited already.
base::Result<mcp::CallToolResult> ForceTerminate(SessionManager& sessions, int64_t pid);

// One line per session, or "No active or recent terminal sessions.".
base::Result<mcp::CallToolResult> ListSessions(SessionManager& sessions);

// Waits for output of `s` as the read and interact tools do, `timeout`
// measured on `time`; with `settle` the output is returned once the process
// has been quiet for 150 ms.
base::Result<mcp::CallToolResult> waitSessionOutput(const base::Context& ctx, const base::TimeSource& time,
                                                    TerminalSession& s, std::chrono::milliseconds timeout, bool settle);

}  // namespace kelvor::localtools::exec
