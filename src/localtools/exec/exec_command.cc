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
#include "localtools/exec/exec_env.h"
#include "localtools/exec/head_tail_buffer.h"
#include "localtools/exec/output_clean.h"
#include "localtools/exec/shell.h"
#include "localtools/exec/spill.h"

namespace kelvor::localtools::exec {

namespace {

using base::Clock;

// How the process ended, whether the run had to kill it, and whether the
// deadline context ended while the run lasted.
struct RunOutcome {
  base::ExitStatus status;
  bool killed = false;
  bool ctx_fired = false;
};

// How often a run without an exit descriptor looks whether its process exited.
constexpr auto kExitPollInterval = std::chrono::milliseconds(50);

// Feeds the child's input, copies both output streams into the captures
// and waits for the process, all against the deadline context: when it ends
// the process tree is killed, also when the process itself has exited and
// what it left runs on. After the context ended, and also after the process
// itself exited, the streams get kStreamGrace to close; then they are closed
// (a descendant may hold them open for good) and the run ends. The process
// is reaped only then, so that until the run ends its pid, process group
// and session name its tree and nothing else. No thread is started: a run
// works at the thread limit too.
RunOutcome RunToCompletion(const base::Context& dctx, RunningCommand& cmd, const std::optional<std::string>& input,
                           headTailBuffer& out_cap, headTailBuffer& err_cap) {
  base::Process& proc = cmd.process();
  RunOutcome outcome;
  base::UniqueFd ctx_wake[2];
  if (base::MakePipe(ctx_wake, O_NONBLOCK) != 0) {
    // Without a wake-up the run cannot watch its deadline: stop it now.
    cmd.KillTree();
    outcome.killed = true;
    outcome.status = proc.Wait();
    return outcome;
  }
  // Polls readable once the process exited; without it, the run looks.
  const base::UniqueFd exit_fd = proc.OpenExitFd();

  base::Context::Registration reg = dctx.OnDone([w = ctx_wake[1].get()] {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(w, &c, 1);
  });

  base::UniqueFd out_fd(proc.ReleaseStdout());
  base::UniqueFd err_fd(proc.ReleaseStderr());
  base::UniqueFd in_fd(proc.ReleaseStdin());
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  if (in_fd.ok() && (pending.empty() || !base::SetNonBlocking(in_fd.get()))) in_fd.reset();

  bool exited = false;
  std::optional<Clock::time_point> grace;
  auto start_grace = [&] {
    Clock::time_point until = Clock::now() + kStreamGrace;
    if (!grace || until < *grace) grace = until;
  };
  std::string buf(65536, '\0');

  for (;;) {
    const bool streams_open = out_fd.ok() || err_fd.ok();
    if (!streams_open && exited) break;
    if (streams_open && grace && Clock::now() >= *grace) {
      out_fd.reset();
      err_fd.reset();
      in_fd.reset();
      if (!exited && proc.Signal(SIGKILL).ok()) outcome.killed = true;
      continue;
    }

    pollfd fds[5];
    nfds_t n = 0;
    int ctx_at = -1, exit_at = -1, out_at = -1, err_at = -1, in_at = -1;
    if (!outcome.ctx_fired) {
      ctx_at = static_cast<int>(n);
      fds[n++] = {ctx_wake[0].get(), POLLIN, 0};
    }
    if (!exited && exit_fd.ok()) {
      exit_at = static_cast<int>(n);
      fds[n++] = {exit_fd.get(), POLLIN, 0};
    }
    if (out_fd.ok()) {
      out_at = static_cast<int>(n);
      fds[n++] = {out_fd.get(), POLLIN, 0};
    }
    if (err_fd.ok()) {
      err_at = static_cast<int>(n);
      fds[n++] = {err_fd.get(), POLLIN, 0};
    }
    if (in_fd.ok()) {
      in_at = static_cast<int>(n);
      fds[n++] = {in_fd.get(), POLLOUT, 0};
    }
    int64_t timeout = -1;
    if (grace && streams_open) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*grace - Clock::now()).count();
      timeout = std::max<int64_t>(left, 0) + 1;
    }
    if (!exited && !exit_fd.ok() && (timeout < 0 || timeout > kExitPollInterval.count())) {
      timeout = kExitPollInterval.count();
    }
    if (base::PollRetry(fds, n, static_cast<int>(timeout)) < 0) {
      // Nothing sensible can be watched any more: end the run.
      if (!exited) {
        cmd.KillTree();
        outcome.killed = true;
      }
      out_fd.reset();
      err_fd.reset();
      in_fd.reset();
      break;
    }

    if (ctx_at >= 0 && fds[ctx_at].revents != 0) {
      outcome.ctx_fired = true;
      // The process may have exited already, leaving its tree running.
      cmd.KillTree();
      outcome.killed = true;
      in_fd.reset();
      start_grace();
    }
    if (!exited && (exit_at >= 0 ? fds[exit_at].revents != 0 : proc.HasExited())) {
      exited = true;
      start_grace();
    }
    auto drain = [&](int at, base::UniqueFd& fd, headTailBuffer& cap) {
      if (at < 0 || fds[at].revents == 0) return;
      ssize_t got = base::ReadRetry(fd.get(), buf.data(), buf.size());
      if (got > 0) {
        cap.Write(std::string_view(buf.data(), static_cast<size_t>(got)));
      } else if (got == 0 || errno != EAGAIN) {
        fd.reset();
      }
    };
    drain(out_at, out_fd, out_cap);
    drain(err_at, err_fd, err_cap);
    if (in_at >= 0 && in_fd.ok() && fds[in_at].revents != 0) {
      ssize_t put = base::WriteNoSigpipe(in_fd.get(), pending.data(), pending.size());
      if (put > 0) pending.remove_prefix(static_cast<size_t>(put));
      // Written in full, or the reader is gone: end of input either way.
      if (pending.empty() || (put < 0 && errno != EAGAIN)) in_fd.reset();
    }
  }

  in_fd.reset();
  reg.Reset();
  outcome.status = proc.Wait();
  return outcome;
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

base::Result<mcp::CallToolResult> ExecCommand(const base::Context& ctx, const guard::ConfigManager& config,
                                              CommandRegistry& commands, const ExecCommandOptions& opts) {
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

  int64_t timeout_ms = opts.TimeoutMS < 1 ? kExecDefaultTimeoutMS : std::min(opts.TimeoutMS, kExecMaxTimeoutMS);
  base::ScopedContext dctx = base::Context::WithTimeout(ctx, std::chrono::milliseconds(timeout_ms));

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

  int64_t budget = opts.MaxBytes < 1 ? kExecDefaultMaxBytes : opts.MaxBytes;
  budget = std::max(std::min(budget, kExecMaxMaxBytes), kExecMinMaxBytes);
  headTailBuffer out_cap(budget);
  headTailBuffer err_cap(budget);

  const Clock::time_point started = Clock::now();
  RunOutcome run;
  {
    // Registered while it runs, so that the server's end can kill its tree.
    base::Result<CommandRegistry::Handle> cmd = commands.Start(spawn);
    if (!cmd.ok()) return base::Error::Wrap("exec_command failed to launch", cmd.error());
    run = RunToCompletion(dctx, **cmd, opts.Stdin, out_cap, err_cap);
  }
  const int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

  // Only an end that came while the command ran counts.
  const bool timed_out = run.ctx_fired && dctx.Err().Is(base::ErrKind::kDeadlineExceeded);
  const bool cancelled = run.ctx_fired && ctx.Err().Is(base::ErrKind::kCanceled);
  dctx.Cancel();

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

  std::string shown_cwd = cwd->empty() ? CurrentDir() : *cwd;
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

}  // namespace kelvor::localtools::exec
