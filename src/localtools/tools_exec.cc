// Registrations of the command and process tools: exec_command, the five
// terminal-session tools, list_processes and kill_process.
#include <optional>
#include <string>

#include "localtools/engine.h"
#include "localtools/exec/exec_command.h"
#include "localtools/exec/processes.h"
#include "localtools/exec/terminal.h"
#include "localtools/register.h"
#include "localtools/tools.h"

namespace kelvor::localtools {

namespace {

// Shared by force_terminate and kill_process. pid keeps 0 only if decoding leaves it unset, but
// both schemas require it and both decode strictly.
struct PidArgs {
  int64_t pid = 0;
  template <class V>
  void JsonFields(V& v) {
    v.Field("pid", pid);
  }
};

// timeout_ms stays 0 when omitted, since the schema requires only pid and input. That 0 is passed
// through unchanged.
struct InteractArgs {
  int64_t pid = 0;
  std::string input;
  int64_t timeout_ms = 0;
  template <class V>
  void JsonFields(V& v) {
    v.Field("pid", pid);
    v.Field("input", input);
    v.Field("timeout_ms", timeout_ms);
  }
};

// offset and length are optionals, so an absent offset stays distinguishable from an explicit 0.
// For example, offset 0 asks for the buffer from its start, while no offset reaches
// ReadProcessOutput as an empty optional.
struct ReadOutputArgs {
  int64_t pid = 0;
  int64_t timeout_ms = 0;
  std::optional<int64_t> offset;
  std::optional<int64_t> length;
  template <class V>
  void JsonFields(V& v) {
    v.Field("pid", pid);
    v.Field("timeout_ms", timeout_ms);
    v.Field("offset", offset);
    v.Field("length", length);
  }
};

}  // namespace

// Registered kChecked with strict decoding.
ToolRegistration ExecCommandTool(Engine& engine) {
  // command and argv are both optional in the schema. Their mutual exclusion, the 30000 ms default
  // and the 300000 ms cap appear only in the descriptions.
  return MakeTool<exec::ExecCommandOptions>(
      engine,
      {"exec_command",
       "Run a stateless, deterministic command with explicit cwd, env, and command/argv (stdin closed by default, "
       "non-interactive env injected, progress-bar/ANSI noise stripped, separated stdout/stderr with head+tail "
       "truncation + spill log, process-group timeout kill). Prefer this over start_process for builds, tests, git, "
       "and one-shot commands.",
       ObjSchema({
           {"command", StrProp("Shell command string to execute (mutually exclusive with argv)")},
           {"argv",
            StrArrayProp("Direct executable + arguments without shell quoting (mutually exclusive with command)")},
           {"cwd", StrProp("Optional working directory (validated against allowedDirectories)")},
           {"env", StrMapProp("Optional extra environment variables")},
           {"stdin", StrProp("Optional stdin text written then closed immediately with EOF")},
           {"timeout_ms", IntProp("Hard execution timeout in milliseconds (default 30000, max 300000)")},
           {"shell", StrProp("Optional shell executable override when using command")},
           {"max_bytes",
            IntProp("Max retained bytes per output stream using head+tail truncation (default 65536, max 262144)")},
           {"raw_output", BoolProp("Preserve raw ANSI escape codes and CR spinner frames (default false)")},
       }),
       ToolHints("Execute Command", false, true, false, false)},
      Access::kChecked, Decoding::kStrict,
      [](Engine& e, const base::Context& ctx, const exec::ExecCommandOptions& opts) {
        // Uses the engine's Commands() rather than Sessions(), so processes run here are not added
        // to the session table that list_sessions reads.
        return exec::ExecCommand(ctx, e.Config(), e.Commands(), opts);
      });
}

// Registered kChecked with strict decoding.
ToolRegistration StartProcessTool(Engine& engine) {
  // Unlike exec_command, both command and timeout_ms are required.
  return MakeTool<exec::StartProcessOptions>(
      engine,
      {"start_process",
       "Start a persistent interactive terminal session or background server/REPL (Python, Node, SSH, dev servers) "
       "with optional cwd, env, and ready_pattern early return. For one-shot builds/tests/git commands prefer "
       "exec_command.",
       ObjSchema(
           {
               {"command", StrProp("Command line to execute")},
               {"timeout_ms", IntProp("Max milliseconds to wait for initial output or ready_pattern before continuing "
                                      "in background")},
               {"shell", StrProp("Optional shell executable override")},
               {"cwd", StrProp("Optional working directory (validated against allowedDirectories)")},
               {"env", StrMapProp("Optional extra environment variables")},
               {"ready_pattern", StrProp("Optional regex or substring (e.g. 'Listening on' or '>>> ') to return "
                                         "immediately once matched")},
               {"raw_output", BoolProp("Preserve raw CR overwrite frames (default false)")},
           },
           {"command", "timeout_ms"}),
       ToolHints("Start Terminal Process", false, true, false, false)},
      Access::kChecked, Decoding::kStrict,
      [](Engine& e, const base::Context& ctx, const exec::StartProcessOptions& opts) {
        // Starts the session in the engine's Sessions(), the same table that
        // interact_with_process, read_process_output, force_terminate and list_sessions take their
        // pid from.
        return exec::StartProcessEx(ctx, e.Config(), e.Sessions(), opts);
      });
}

ToolRegistration InteractWithProcessTool(Engine& engine) {
  return MakeTool<InteractArgs>(
      engine,
      {"interact_with_process", "Send stdin input to a running process session and read resulting output.",
       ObjSchema(
           {
               {"pid", IntProp("Session PID returned by start_process")},
               {"input", StrProp("Input line to send to stdin")},
               {"timeout_ms", IntProp("Milliseconds to wait for output")},
           },
           {"pid", "input"}),
       ToolHints("Interact With Process", false, true, false, false)},
      Access::kChecked, Decoding::kStrict, [](Engine& e, const base::Context& ctx, const InteractArgs& a) {
        // Passes Config() along with Sessions(), while read_process_output receives no config.
        return exec::InteractWithProcess(ctx, e.Config(), e.Sessions(), a.pid, a.input, a.timeout_ms);
      });
}

// Registered kOpen yet decoded strictly, unlike the other kOpen tools in this file.
ToolRegistration ReadProcessOutputTool(Engine& engine) {
  return MakeTool<ReadOutputArgs>(
      engine,
      {"read_process_output", "Read new or historical output from a running or exited terminal session.",
       ObjSchema(
           {
               {"pid", IntProp("Session PID")},
               {"timeout_ms", IntProp("Wait up to timeout_ms for new output")},
               {"offset", IntProp("Optional byte offset into full output buffer")},
               {"length", IntProp("Optional max bytes to read when offset is specified")},
           },
           {"pid"}),
       ToolHints("Read Process Output", true, false, true, false)},
      Access::kOpen, Decoding::kStrict, [](Engine& e, const base::Context& ctx, const ReadOutputArgs& a) {
        // The two optionals are forwarded unchanged, so offset and length keep their absent-or-set
        // state inside ReadProcessOutput.
        return exec::ReadProcessOutput(ctx, e.Sessions(), a.pid, a.timeout_ms, a.offset, a.length);
      });
}

// Registered kChecked with strict decoding.
ToolRegistration ForceTerminateTool(Engine& engine) {
  return MakeTool<PidArgs>(
      engine,
      {"force_terminate", "Forcefully terminate a managed terminal session and its child process tree.",
       ObjSchema({{"pid", IntProp("Session PID")}}, {"pid"}),
       ToolHints("Force Terminate Session", false, true, true, false)},
      Access::kChecked, Decoding::kStrict,
      [](Engine& e, const base::Context&, const PidArgs& a) { return exec::ForceTerminate(e.Sessions(), a.pid); });
}

// Takes no arguments, so Decoding::kNone is used.
ToolRegistration ListSessionsTool(Engine& engine) {
  return MakeTool<NoArgs>(
      engine,
      {"list_sessions", "List all active and recently finished terminal sessions started by start_process.",
       ObjSchema({}), ToolHints("List Terminal Sessions", true, false, true, false)},
      Access::kOpen, Decoding::kNone,
      [](Engine& e, const base::Context&, const NoArgs&) { return exec::ListSessions(e.Sessions()); });
}

// Registered kOpen with lenient decoding.
ToolRegistration ListProcessesTool(Engine& engine) {
  return MakeTool<exec::ListProcessesOptions>(
      engine,
      {"list_processes",
       "List running OS user processes (filters Linux kernel threads by default; supports keyword filter and limit).",
       ObjSchema({
           {"filter", StrProp("Optional case-insensitive substring filter on process name or args")},
           {"limit", IntProp("Maximum process rows returned (default 80, max 500)")},
           {"includeKernel", BoolProp("Include OS kernel threads on Unix/Linux (default false)")},
       }),
       ToolHints("List OS Processes", true, false, true, false)},
      Access::kOpen, Decoding::kLenient, [](Engine&, const base::Context& ctx, const exec::ListProcessesOptions& opts) {
        // The engine parameter is unnamed and unused. Only the context and the filter options
        // reach ListProcessesEx.
        return exec::ListProcessesEx(ctx, opts);
      });
}

// Registered kChecked with strict decoding.
ToolRegistration KillProcessTool(Engine& engine) {
  // KillProcess receives only the pid and no session table, so unlike force_terminate it is not
  // tied to the sessions started by start_process.
  return MakeTool<PidArgs>(engine,
                           {"kill_process", "Terminate an operating system process by PID.",
                            ObjSchema({{"pid", IntProp("OS Process ID to terminate")}}, {"pid"}),
                            ToolHints("Kill OS Process", false, true, true, false)},
                           Access::kChecked, Decoding::kStrict,
                           [](Engine&, const base::Context&, const PidArgs& a) { return exec::KillProcess(a.pid); });
}

}  // namespace kelvor::localtools
