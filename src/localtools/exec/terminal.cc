/*
 * Implements the terminal-session tools on top of SessionManager and TerminalSession. Each wait
 * locks the session mutex and loops over the session's state. It notes the session's generation
 * before sleeping on the session's condition variable and goes back to the top of the loop when
 * that generation has moved. CancelWake makes the end of the call's context wake that same
 * condition, so a single predicate covers new output, exit and cancellation. Deadlines are fixed
 * once before a loop, so going around again never stretches a wait. Offset reads take a snapshot
 * and cut it on UTF-8 character boundaries.
 */
#include "localtools/exec/terminal.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/pipe_write.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/utf8.h"
#include "localtools/exec/exec_command.h"
#include "localtools/exec/exec_env.h"
#include "localtools/exec/proc.h"
#include "localtools/exec/shell.h"

namespace kelvor::localtools::exec {

namespace {

using base::Clock;

// Where, in real time, a wait of `ms` on `time` begun now ends; never
// overflows the clock.
Clock::time_point DeadlineAfter(const base::TimeSource& time, std::chrono::milliseconds ms) {
  // Callers put no upper bound on a time-out, and a value as large as INT64_MAX ms would overflow
  // when added to now. The wait is therefore capped at about ten years before RealDeadline adds it
  // to the current time.
  constexpr auto kFarAway = std::chrono::hours(24 * 365 * 10);
  if (ms > kFarAway) ms = std::chrono::duration_cast<std::chrono::milliseconds>(kFarAway);
  return time.RealDeadline(ms);
}

// Elapsed whole milliseconds on `time`'s own clock, truncated toward zero; used with the session's
// steady start time to report how long a ready match took.
int64_t MillisSince(const base::TimeSource& time, Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.Now() - t).count();
}

// Wakes the waiters of a session when a context ends, so that one condition
// covers new output, exit and cancellation.
class CancelWake {
 public:
  // The flag lives in a shared_ptr so the callback holds its own reference to it. The callback
  // takes the session mutex before notifying, so a waiter that has checked its predicate but not
  // yet gone to sleep cannot miss the wake. Because that callback locks the session mutex, callers
  // build CancelWake before taking the lock themselves.
  CancelWake(const base::Context& ctx, TerminalSession& s) : fired_(std::make_shared<std::atomic<bool>>(false)) {
    reg_ = ctx.OnDone([fired = fired_, &s] {
      fired->store(true);
      base::MutexLock lk(s.mutex());
      s.changed().NotifyAll();
    });
  }
  bool fired() const { return fired_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> fired_;
  base::Context::Registration reg_;
};

// Only reached after CancelWake fired; when the context reports no error of its own, a plain
// cancellation error stands in.
base::Error ContextError(const base::Context& ctx) {
  base::Error err = ctx.Err();
  return err.ok() ? base::CanceledError() : err;
}

// A pattern that does not compile is matched as literal text instead. For example, "Listening on
// [" has an unbalanced bracket and is matched character for character. Error logging is off so the
// failed first compile stays silent.
std::unique_ptr<RE2> CompileReadyPattern(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (re->ok()) return re;
  return std::make_unique<RE2>(RE2::QuoteMeta(pattern), opts);
}

}  // namespace

base::Result<mcp::CallToolResult> waitSessionOutput(const base::Context& ctx, const base::TimeSource& time,
                                                    TerminalSession& s, std::chrono::milliseconds timeout,
                                                    bool settle) {
  const Clock::time_point deadline = DeadlineAfter(time, timeout);
  CancelWake cancel(ctx, s);
  base::MutexLock lk(s.mutex());
  for (;;) {
    // An exited process ends the wait at once, returning everything still unread together with the
    // exit code.
    if (s.exitedLocked()) {
      TerminalSession::Unread u = s.consumeUnreadLocked();
      return mcp::TextResult(fmt::format("Process {} exited with code {}\n{}", s.PID, u.exitCode, u.text));
    }
    // Any change to the session moves the generation; if it differs after a wait, the loop
    // re-examines the state from the top instead of trusting what it saw before.
    const uint64_t seen = s.GenerationLocked();
    auto changed = [&]() REQUIRES(s.mutex()) { return cancel.fired() || s.GenerationLocked() != seen; };
    // Cursor behind retained means output is already waiting to be read.
    if (s.CursorLocked() < s.RetainedLocked()) {
      if (!settle) return mcp::TextResult(s.consumeUnreadLocked().text);
      // The quiet window restarts whenever new output arrives. For example, output at 0 ms and
      // again at 100 ms means a return near 250 ms if nothing more comes. The window never reaches
      // past the overall deadline.
      Clock::time_point quiet = std::min(deadline, time.RealDeadline(kSettleQuiet));
      s.changed().WaitUntil(lk, quiet, changed);
      if (cancel.fired()) return ContextError(ctx);
      if (s.GenerationLocked() != seen) continue;
      return mcp::TextResult(s.consumeUnreadLocked().text);
    }
    // Nothing unread yet, so the wait may run until the deadline; any change sends control back to
    // the top of the loop.
    s.changed().WaitUntil(lk, deadline, changed);
    if (cancel.fired()) return ContextError(ctx);
    if (s.GenerationLocked() != seen) continue;
    TerminalSession::Unread u = s.consumeUnreadLocked();
    // The wait ended without a change; whatever consumeUnreadLocked hands back is returned, with
    // the exit noted when it reports one.
    if (u.exited) return mcp::TextResult(fmt::format("Process {} exited\n{}", s.PID, u.text));
    if (!u.text.empty()) return mcp::TextResult(u.text);
    return mcp::TextResult(fmt::format("[PID {} still running, no new output]", s.PID));
  }
}

base::Result<mcp::CallToolResult> StartProcessEx(const base::Context& ctx, const guard::ConfigManager& config,
                                                 SessionManager& sessions, const StartProcessOptions& opts) {
  // The checks run before anything is spawned. A NUL byte would cut the string once it is passed
  // to the process as a C string, so the command that runs could differ from the command checked.
  if (base::TrimASCIISpace(opts.Command).empty()) return base::Error::New("command must not be empty");
  if (base::Error err = RefuseNulByte("command", opts.Command); !err.ok()) return err;
  if (base::Error err = RefuseNulByte("shell", opts.Shell); !err.ok()) return err;
  if (base::Error err = config.ValidateCommand(opts.Command); !err.ok()) return err;
  if (base::Error err = validateExecEnv(opts.Env); !err.ok()) return err;
  base::Result<std::string> cwd = ResolveWorkingDir(config, opts.Cwd);
  if (!cwd.ok()) return cwd.error();

  std::unique_ptr<RE2> ready;
  // A blank pattern means no ready check at all, so the call waits for exit or the time-out.
  if (!base::TrimASCIISpace(opts.ReadyPattern).empty()) ready = CompileReadyPattern(opts.ReadyPattern);

  guard::Config cfg = config.Get();
  const std::string shell = ResolveShell(opts.Shell, cfg.DefaultShell, guard::DefaultShellPath());
  // The resolved shell may come from the configuration's default, which the check on opts.Shell
  // above did not see.
  if (base::Error err = RefuseNulByte("shell", shell); !err.ok()) return err;

  base::SpawnOptions spawn;
  spawn.argv = ShellArgv(shell, opts.Command);
  spawn.dir = *cwd;
  if (!opts.Env.empty()) spawn.env = buildExecEnv(opts.Env);
  spawn.stdin_mode = base::StdioMode::kPipe;
  spawn.stdout_mode = base::StdioMode::kPipe;
  spawn.stderr_mode = base::StdioMode::kPipe;
  spawn.new_session = true;
  base::Result<std::shared_ptr<TerminalSession>> session = sessions.Start(spawn, opts.Command, shell, opts.RawOutput);
  if (!session.ok()) return base::Error::Wrap("start process", session.error());
  TerminalSession& s = **session;

  // Example: a TimeoutMS of 0 or -5 becomes 10000.
  const int64_t timeout_ms = opts.TimeoutMS < 1 ? kStartDefaultTimeoutMS : opts.TimeoutMS;
  const base::TimeSource& time = sessions.time();
  const Clock::time_point deadline = DeadlineAfter(time, std::chrono::milliseconds(timeout_ms));
  CancelWake cancel(ctx, s);
  base::MutexLock lk(s.mutex());
  for (;;) {
    // The match runs over all retained output, not only the unread part. It is tested before exit,
    // so a process that prints its pattern and exits at once still reports matched_ready.
    if (ready && RE2::PartialMatch(s.OutputLocked(), *ready)) {
      TerminalSession::Unread u = s.consumeUnreadLocked();
      const int64_t elapsed = MillisSince(time, s.StartedSteady);
      return mcp::TextResultWithData(
          fmt::format("Process started with PID {} (matched ready_pattern in {}ms; running in background)\n"
                      "Initial output:\n{}",
                      s.PID, elapsed, u.text),
          json::ValueMap{{"pid", json::Value(s.PID)},
                         {"status", json::Value("matched_ready")},
                         {"matched_ready", json::Value(true)},
                         {"elapsed_ms", json::Value(elapsed)}});
    }
    if (s.exitedLocked()) {
      TerminalSession::Unread u = s.consumeUnreadLocked();
      return mcp::TextResultWithData(
          fmt::format("Process {} finished with exit code {}\n{}", s.PID, u.exitCode, u.text),
          json::ValueMap{
              {"pid", json::Value(s.PID)}, {"status", json::Value("exited")}, {"exit_code", json::Value(u.exitCode)}});
    }
    // A cancelled start stops the process instead of leaving it running unattended. The session
    // lock is released first, then the context's error is returned.
    if (cancel.fired()) {
      lk.Unlock();
      s.stop();
      return ContextError(ctx);
    }
    // The deadline is tested last, so a match or exit found on the final wake still wins over
    // "running".
    if (Clock::now() >= deadline) {
      TerminalSession::Unread u = s.consumeUnreadLocked();
      json::ValueMap data{{"pid", json::Value(s.PID)}, {"status", json::Value("running")}};
      if (ready) data["matched_ready"] = json::Value(false);
      return mcp::TextResultWithData(
          fmt::format("Process started with PID {} (still running in background after {}ms)\nInitial output:\n{}",
                      s.PID, timeout_ms, u.text),
          std::move(data));
    }
    const uint64_t seen = s.GenerationLocked();
    s.changed().WaitUntil(lk, deadline,
                          [&]() REQUIRES(s.mutex()) { return cancel.fired() || s.GenerationLocked() != seen; });
  }
}

base::Result<mcp::CallToolResult> InteractWithProcess(const base::Context& ctx, const guard::ConfigManager& config,
                                                      SessionManager& sessions, int64_t pid, const std::string& input,
                                                      int64_t timeout_ms) {
  // The input line is treated as a shell command, so it meets the same blocked-command patterns as
  // a start does.
  if (base::Error err = config.ValidateCommand(input); !err.ok()) return err;
  std::shared_ptr<TerminalSession> s = sessions.Lookup(pid);
  if (!s) return base::Error::New(fmt::format("no active session found for PID {}", pid));
  {
    base::MutexLock lk(s->mutex());
    if (s->exitedLocked()) {
      TerminalSession::Unread u = s->consumeUnreadLocked();
      return mcp::TextResult(
          fmt::format("Process {} has already exited (code {}).\nRemaining output:\n{}", pid, u.exitCode, u.text));
    }
  }

  std::string line = input;
  // Example: "ls" is sent as "ls\n", and an empty input sends a bare line feed.
  if (line.empty() || line.back() != '\n') line += '\n';
  if (timeout_ms < 1) timeout_ms = kInteractDefaultTimeoutMS;
  const auto timeout = std::chrono::milliseconds(timeout_ms);

  // The shared_ptr keeps the pipe's descriptor open while the write is under way. Dropping it
  // right after the write means this call no longer holds the pipe while it waits for output.
  std::shared_ptr<const base::UniqueFd> in = s->StdinPipe();
  if (!in) return base::Error::New(fmt::format("write to process {} stdin: file already closed", pid));
  base::WriteOutcome w = base::WriteWithDeadline(ctx, in->get(), line, DeadlineAfter(sessions.time(), timeout));
  in.reset();
  switch (w.status) {
    case base::WriteStatus::kDone:
      break;
    case base::WriteStatus::kCanceled:
      return ContextError(ctx);
    case base::WriteStatus::kTimedOut:
      return base::Error::New(fmt::format(
          "write to process {} stdin: timed out after {}ms with {} of {} bytes written; the process is not reading "
          "its input",
          pid, timeout_ms, w.written, line.size()));
    case base::WriteStatus::kFailed:
      return base::Error::Wrap(fmt::format("write to process {} stdin", pid), base::Error::Errno("write", w.errnum));
  }
  // The reply waits for the process to fall quiet, so it tends to include the output the input
  // caused.
  return waitSessionOutput(ctx, sessions.time(), *s, timeout, true);
}

base::Result<mcp::CallToolResult> ReadProcessOutput(const base::Context& ctx, SessionManager& sessions, int64_t pid,
                                                    int64_t timeout_ms, std::optional<int64_t> offset,
                                                    std::optional<int64_t> length) {
  std::shared_ptr<TerminalSession> s = sessions.Lookup(pid);
  if (!s) return base::Error::New(fmt::format("no session found for PID {}", pid));
  // With no offset the call reads only new output, and unread output is returned at once without
  // settling.
  if (!offset) {
    if (timeout_ms < 1) timeout_ms = kReadDefaultTimeoutMS;
    return waitSessionOutput(ctx, sessions.time(), *s, std::chrono::milliseconds(timeout_ms), false);
  }

  TerminalSession::Snapshot snap = s->snapshot();
  const int64_t size = static_cast<int64_t>(snap.output.size());
  int64_t start = *offset;
  // Example with 100 bytes retained: offset -30 gives 70, offset -200 gives 0, and offset 150 is
  // clamped to 100.
  if (start < 0) start = start < -size ? 0 : size + start;
  start = std::min(start, size);
  int64_t end = size;
  // The comparison is made against size - start rather than by adding, so a huge length cannot
  // overflow. Example: start 70 with length 50 gives end 100, and with length 10 gives end 80. A
  // length that is absent or below 1 reads to the end.
  if (length && *length >= 1) end = *length > size - start ? size : start + *length;
  auto byte = [&](int64_t i) { return static_cast<unsigned char>(snap.output[static_cast<size_t>(i)]); };
  // The start moves forward past continuation bytes, and an end inside the data moves back before
  // them, so the slice never splits a UTF-8 character. A slice that shrinks to nothing yields
  // empty text.
  start = static_cast<int64_t>(base::utf8::SkipContinuation(snap.output, static_cast<size_t>(start)));
  if (end < size) {
    while (end > start && base::utf8::IsContinuation(byte(end))) end--;
  }
  std::string slice;
  if (end > start) slice = snap.output.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  std::string status = snap.exited ? fmt::format("exited (code {})", snap.exitCode) : "running";
  return mcp::TextResult(fmt::format("[PID {} - {}]\n{}", pid, status, slice));
}

base::Result<mcp::CallToolResult> ForceTerminate(SessionManager& sessions, int64_t pid) {
  std::shared_ptr<TerminalSession> s = sessions.Lookup(pid);
  if (!s) return base::Error::New(fmt::format("no managed session found for PID {}", pid));
  s->stop();
  return mcp::TextResult(fmt::format("Terminated session PID {}", pid));
}

base::Result<mcp::CallToolResult> ListSessions(SessionManager& sessions) {
  std::vector<std::shared_ptr<TerminalSession>> all = sessions.CollectAndList();
  if (all.empty()) return mcp::TextResult("No active or recent terminal sessions.");
  const base::SysTime now = sessions.now();
  std::string text;
  for (const auto& s : all) {
    TerminalSession::Snapshot st;
    {
      // Exit state is read under the lock so the flag, code and end time belong together.
      base::MutexLock lk(s->mutex());
      st.exited = s->exitedLocked();
      st.exitCode = s->ExitCodeLocked();
      st.endedAt = s->EndedAtLocked();
    }
    // An exited session's runtime runs to its end time when one was recorded; otherwise it runs to
    // now.
    base::SysTime until = st.exited && st.endedAt ? *st.endedAt : now;
    auto runtime = std::chrono::round<std::chrono::milliseconds>(until - s->StartedAt);
    std::string status = st.exited ? fmt::format("exited({})", st.exitCode) : "running";
    if (!text.empty()) text += '\n';
    text += fmt::format("PID: {} | Status: {} | Runtime: {} | Shell: {} | Command: {}", s->PID, status,
                        base::DurationString(runtime), s->Shell, s->Command);
  }
  return mcp::TextResult(std::move(text));
}

}  // namespace kelvor::localtools::exec
