#include "localtools/exec/exec_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/file.h"
#include "base/paths.h"
#include "base/pipe_write.h"
#include "base/spawn.h"
#include "base/text.h"
#include "localtools/exec/command_registry.h"
#include "localtools/exec/command_run.h"
#include "localtools/exec/exec_env.h"
#include "localtools/exec/head_tail_buffer.h"
#include "localtools/exec/output_clean.h"
#include "localtools/exec/shell.h"
#include "localtools/exec/spill.h"

namespace kelvor::localtools::exec {

namespace {

using base::Clock;

// How the process ended and what the run decided about it.
struct RunOutcome {
  base::ExitStatus status;
  bool killed = false;
  bool timed_out = false;
  bool cancelled = false;
};

// How often a run without an exit descriptor looks whether its process exited.
constexpr auto kExitPollInterval = std::chrono::milliseconds(50);

// A run's process as the run's target.
class CommandTarget final : public RunTarget {
 public:
  explicit CommandTarget(RunningCommand& cmd) : cmd_(cmd) {}
  void KillTree() override { cmd_.KillTree(); }
  bool KillProcess() override { return cmd_.process().Signal(SIGKILL).ok(); }

 private:
  RunningCommand& cmd_;
};

// The descriptors of one poll round, each found again by where it sits.
struct PollSet {
  pollfd fds[5];
  nfds_t n = 0;
  // Where `fd` sits, or -1 when it is closed and not watched.
  int Add(int fd, short events) {
    if (fd < 0) return -1;
    fds[n] = {fd, events, 0};
    return static_cast<int>(n++);
  }
  bool Ready(int at) const { return at >= 0 && fds[at].revents != 0; }
};

// How long, in real time, a poll round of `run` may wait: until its grace
// ends, and at most the exit poll interval while its exit can only be looked
// for; -1 for no bound.
int PollTimeout(const base::TimeSource& time, const CommandRun& run, bool exit_watched) {
  using std::chrono::milliseconds;
  int64_t timeout = -1;
  if (std::optional<Clock::duration> left = run.GraceLeft()) {
    timeout = std::max<int64_t>(std::chrono::duration_cast<milliseconds>(time.RealDuration(*left)).count(), 0) + 1;
  }
  const int64_t look = std::max<int64_t>(
      std::chrono::duration_cast<milliseconds>(time.RealDuration(kExitPollInterval)).count(), 1);
  if (!run.exited() && !exit_watched && (timeout < 0 || timeout > look)) timeout = look;
  return static_cast<int>(timeout);
}

// Drives the run of `cmd` (command_run.h) against the deadline context
// `dctx` and the caller's `ctx`, by polling its streams, its exit and a
// wake-up from either context, until it is done. The process is reaped only
// then, so that until the run ends its pid, process group and session name
// its tree and nothing else. No thread is started: a run works at the thread
// limit too.
RunOutcome RunToCompletion(const base::TimeSource& time, const base::Context& ctx, const base::Context& dctx,
                           RunningCommand& cmd, const std::optional<std::string>& input, headTailBuffer& out_cap,
                           headTailBuffer& err_cap) {
  base::Process& proc = cmd.process();
  CommandTarget target(cmd);
  RunStreams streams{base::UniqueFd(proc.ReleaseStdin()), base::UniqueFd(proc.ReleaseStdout()),
                     base::UniqueFd(proc.ReleaseStderr())};
  CommandRun run(time, target, std::move(streams), input ? std::string_view(*input) : std::string_view(), out_cap,
                 err_cap);
  base::UniqueFd wake[2];
  // Without a wake-up the run cannot watch its deadline: it ends now.
  if (base::MakePipe(wake, O_NONBLOCK) != 0) run.OnWatchLost();
  // Polls readable once the process exited; without it, the run looks.
  const base::UniqueFd exit_fd = proc.OpenExitFd();
  auto ring = [w = wake[1].get()] {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(w, &c, 1);
  };
  base::Context::Registration deadline_reg = dctx.OnDone(ring);
  base::Context::Registration cancel_reg = ctx.OnDone(ring);

  while (!run.done()) {
    if (run.GraceOver()) {
      run.OnGraceOver();
      continue;
    }
    PollSet set;
    const int wake_at = set.Add(run.cancelled() ? -1 : wake[0].get(), POLLIN);
    const int exit_at = set.Add(run.exited() ? -1 : exit_fd.get(), POLLIN);
    const int out_at = set.Add(run.output_fd(CommandRun::Output::kStdout), POLLIN);
    const int err_at = set.Add(run.output_fd(CommandRun::Output::kStderr), POLLIN);
    const int in_at = set.Add(run.input_fd(), POLLOUT);
    if (base::PollRetry(set.fds, set.n, PollTimeout(time, run, exit_at >= 0)) < 0) {
      run.OnWatchLost();
      break;
    }
    if (set.Ready(wake_at)) {
      char drained[16];
      while (read(wake[0].get(), drained, sizeof drained) > 0) {
      }
      if (dctx.Err().Is(base::ErrKind::kDeadlineExceeded)) run.OnDeadline();
      if (ctx.Err().Is(base::ErrKind::kCanceled)) run.OnCancellation();
    }
    if (!run.exited() && (exit_at >= 0 ? set.Ready(exit_at) : proc.HasExited())) run.OnExitSeen();
    if (set.Ready(out_at)) run.OnOutputReadable(CommandRun::Output::kStdout);
    if (set.Ready(err_at)) run.OnOutputReadable(CommandRun::Output::kStderr);
    if (set.Ready(in_at)) run.OnInputWritable();
  }

  deadline_reg.Reset();
  cancel_reg.Reset();
  return {proc.Wait(), run.killed(), run.timed_out(), run.cancelled()};
}

std::string CurrentDir() {
  base::Result<std::string> wd = base::paths::Getwd();
  return wd.ok() ? *wd : std::string();
}

}  // namespace

base::Result<std::string> ResolveWorkingDir(const guard::ConfigManager& config, const std::string& cwd) {
  if (base::TrimASCIISpace(cwd).empty()) return config.DefaultWorkingDir();
  base::Result<std::string> resolved = config.ValidatePath(cwd);
  if (!resolved.ok()) return base::Error::Wrap("invalid cwd", resolved.error());
  struct stat st {};
  if (stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error::New(fmt::format("cwd is not an accessible directory: {}", *resolved));
  }
  return resolved;
}

namespace {

// The process exec_command starts for `opts`, once the arguments and the
// guardrails allow it; the errors are ExecCommand's.
base::Result<base::SpawnOptions> PlanSpawn(const guard::ConfigManager& config, const ExecCommandOptions& opts) {
  const bool has_command = !base::TrimASCIISpace(opts.Command).empty();
  const bool has_argv = !opts.Argv.empty();
  if (has_command == has_argv) {
    return base::Error::New("provide exactly one of 'command' (shell string) or 'argv' (direct executable array)");
  }
  if (has_argv && base::TrimASCIISpace(opts.Argv[0]).empty()) return base::Error::New("argv[0] must not be empty");
  if (base::Error err = RefuseNulByte("command", opts.Command); !err.ok()) return err;
  for (size_t i = 0; i < opts.Argv.size(); i++) {
    if (base::Error err = RefuseNulByte(fmt::format("argv[{}]", i), opts.Argv[i]); !err.ok()) return err;
  }
  if (base::Error err = RefuseNulByte("shell", opts.Shell); !err.ok()) return err;

  std::string command_text = opts.Command;
  if (has_argv) {
    command_text.clear();
    for (size_t i = 0; i < opts.Argv.size(); i++) {
      if (i > 0) command_text += ' ';
      command_text += opts.Argv[i];
    }
  }
  if (base::Error err = config.ValidateCommand(command_text); !err.ok()) return err;
  // Text fed to a shell or interpreter is run as commands too.
  if (opts.Stdin) {
    if (base::Error err = config.ValidateCommand(*opts.Stdin); !err.ok()) return err;
  }
  if (base::Error err = validateExecEnv(opts.Env); !err.ok()) return err;
  base::Result<std::string> cwd = ResolveWorkingDir(config, opts.Cwd);
  if (!cwd.ok()) return cwd.error();

  base::SpawnOptions spawn;
  if (has_command) {
    guard::Config cfg = config.Get();
    std::string shell = ResolveShell(opts.Shell, cfg.DefaultShell, guard::DefaultShellPath());
    if (base::Error err = RefuseNulByte("shell", shell); !err.ok()) return err;
    spawn.argv = ShellArgv(shell, opts.Command);
  } else {
    spawn.argv = opts.Argv;
  }
  spawn.dir = *cwd;
  spawn.env = buildExecEnv(opts.Env);
  spawn.stdin_mode = opts.Stdin ? base::StdioMode::kPipe : base::StdioMode::kNull;
  spawn.stdout_mode = base::StdioMode::kPipe;
  spawn.stderr_mode = base::StdioMode::kPipe;
  spawn.new_session = true;
  return spawn;
}

// The answer of a run: its text and structured data, an error result when
// it timed out or was cancelled.
mcp::CallToolResult Report(const guard::ConfigManager& config, const ExecCommandOptions& opts, const std::string& cwd,
                           const RunOutcome& run, int64_t duration_ms, const headTailBuffer& out_cap,
                           const headTailBuffer& err_cap) {
  const bool timed_out = run.timed_out;
  const bool cancelled = run.cancelled;
  // A non-zero status stands; a run that was stopped, whatever its shell
  // exited with, has none of its own.
  int exit_code = run.status.signal != 0 ? -1 : run.status.code;
  if (exit_code == 0 && (run.killed || timed_out || cancelled)) exit_code = -1;

  headTailBuffer::Rendered out = out_cap.Render();
  headTailBuffer::Rendered err = err_cap.Render();
  if (!opts.RawOutput) {
    out.text = cleanTerminalStream(out.text, true);
    err.text = cleanTerminalStream(err.text, true);
  }

  json::ValueMap data;
  auto spill = [&](std::string_view stream, const headTailBuffer& cap, headTailBuffer::Rendered& shown) {
    if (!shown.truncated) return;
    const std::string kept = cap.SpillBytes();
    const std::string path = writeSpillOutput(config, stream, kept);
    if (path.empty()) return;
    shown.text += SpillNotice(stream, path, static_cast<int64_t>(kept.size()), shown.total, shown.tail_from);
    data[fmt::format("{}_spill_path", stream)] = json::Value(path);
  };
  spill("stdout", out_cap, out);
  spill("stderr", err_cap, err);

  std::string shown_cwd = cwd.empty() ? CurrentDir() : cwd;
  const bool truncated = out.truncated || err.truncated;

  std::string text;
  if (timed_out) text += "[ERR_CMD_TIMEOUT] ";
  text += fmt::format("Exit Code: {} | Duration: {}ms | Timed Out: {} | Truncated: {} | Cwd: {}", exit_code,
                      duration_ms, timed_out, truncated, shown_cwd);
  if (cancelled) text += " | Cancelled: true";
  text += fmt::format("\n--- stdout ({} bytes) ---\n", out.total);
  text += out.text;
  if (err.total > 0) {
    text += fmt::format("\n--- stderr ({} bytes) ---\n", err.total);
    text += err.text;
  }

  data["exit_code"] = json::Value(exit_code);
  data["duration_ms"] = json::Value(duration_ms);
  data["timed_out"] = json::Value(timed_out);
  data["cancelled"] = json::Value(cancelled);
  data["truncated"] = json::Value(truncated);
  data["cwd"] = json::Value(shown_cwd);
  data["stdout_bytes"] = json::Value(out.total);
  data["stderr_bytes"] = json::Value(err.total);

  mcp::CallToolResult result = mcp::TextResultWithData(std::move(text), std::move(data));
  result.IsError = timed_out || cancelled;
  return result;
}

}  // namespace

base::Result<mcp::CallToolResult> ExecCommand(const base::Context& ctx, const guard::ConfigManager& config,
                                              CommandRegistry& commands, const ExecCommandOptions& opts) {
  base::Result<base::SpawnOptions> spawn = PlanSpawn(config, opts);
  if (!spawn.ok()) return spawn.error();
  const int64_t timeout_ms =
      opts.TimeoutMS < 1 ? kExecDefaultTimeoutMS : std::min(opts.TimeoutMS, kExecMaxTimeoutMS);
  const base::TimeSource& time = commands.time();
  base::ScopedContext dctx = time.WithTimeout(ctx, std::chrono::milliseconds(timeout_ms));

  int64_t budget = opts.MaxBytes < 1 ? kExecDefaultMaxBytes : opts.MaxBytes;
  budget = std::max(std::min(budget, kExecMaxMaxBytes), kExecMinMaxBytes);
  headTailBuffer out_cap(budget);
  headTailBuffer err_cap(budget);

  const Clock::time_point started = time.Now();
  RunOutcome run;
  {
    // Registered while it runs, so that the server's end can kill its tree.
    base::Result<CommandRegistry::Handle> cmd = commands.Start(*spawn);
    if (!cmd.ok()) return base::Error::Wrap("exec_command failed to launch", cmd.error());
    run = RunToCompletion(time, ctx, dctx, **cmd, opts.Stdin, out_cap, err_cap);
  }
  const int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.Now() - started).count();
  dctx.Cancel();
  return Report(config, opts, spawn->dir, run, duration_ms, out_cap, err_cap);
}

}  // namespace kelvor::localtools::exec
