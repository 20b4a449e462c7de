// Child process creation for every subprocess the program runs.
//
// Children start through posix_spawn with close-on-exec pipes, their own
// session (so the process group id is the pid), default signal dispositions
// and an empty signal mask. A Process owns its pipe ends and remembers when it
// has been reaped, so it never signals a pid that may have been reused. Every
// child is registered until it is reaped, so that a reaper of adopted
// orphans (orphans.h) leaves its exit status to its Process.
// A Process is safe for concurrent use: one thread may Wait while another
// signals.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/mutex.h"

namespace kelvor::base {

// How a child exited, printed as Go's *exec.ExitError ("exit status 1",
// "signal: killed").
struct ExitStatus {
  int code = 0;    // exit code, or -1 when ended by a signal
  int signal = 0;  // signal number, 0 when exited normally
  bool success() const { return code == 0 && signal == 0; }
  std::string String() const;
};

// Go's name of a signal ("killed", "terminated", "interrupt").
std::string SignalName(int sig);

// kFd gives the child a descriptor of the caller's (SpawnOptions::stdout_fd,
// stderr_fd), which the caller keeps and closes; a log file, say.
enum class StdioMode { kInherit, kNull, kPipe, kFd };

struct SpawnOptions {
  // argv[0] is looked up on PATH (of the child's environment) unless it holds a '/'.
  std::vector<std::string> argv;
  std::string dir;  // working directory; empty keeps ours
  // The child's whole environment ("K=V"); absent inherits ours.
  std::optional<std::vector<std::string>> env;
  StdioMode stdin_mode = StdioMode::kNull;
  StdioMode stdout_mode = StdioMode::kPipe;
  StdioMode stderr_mode = StdioMode::kPipe;
  bool stderr_to_stdout = false;  // one pipe (or descriptor) for both streams
  int stdout_fd = -1;             // with StdioMode::kFd
  int stderr_fd = -1;             // with StdioMode::kFd
  bool new_session = true;        // setsid in the child
  // What this child leaves running belongs to the user (a browser that a
  // browser opener starts): when it is adopted by this process, an orphan
  // of the child's session is never ended by EndAdoptedTrees (orphans.h).
  // Needs new_session.
  bool spare_orphans = false;
  // This child's tree is one that KillProcessTree (proc_tree.h) ends: the
  // orphans adopted by this process (orphans.h) that come from it are taken
  // for its own and ended with it. The child's environment gets the
  // variable KELVOR_RUN_ID, a value of its own, which its tree inherits and
  // which tells its orphans from those of other runs (child_registry.h).
  bool claim_orphans = false;
};

class Process {
 public:
  // Starts the child. Fails with Go-like texts ("exec: \"x\": executable file
  // not found in $PATH", "fork/exec /p: permission denied").
  static Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opts);
  // Closes pipe ends; reaps the child if it has already exited. A child
  // still running is left to run; a reaper of adopted orphans reaps it when
  // it ends, but never ends it.
  ~Process();

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Parent ends of the pipes (-1 when not piped). Owned by the Process;
  // Close* releases one early (for example to send end of input).
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();
  // Hands over ownership of a pipe end to the caller.
  int ReleaseStdout();
  int ReleaseStderr();
  int ReleaseStdin();

  // Blocks until the child exits and reaps it.
  ExitStatus Wait();
  // Whether the child has exited, reaped or not. An exited child that is
  // not reaped yet keeps its pid, and so its process group and session ids,
  // from naming anything else.
  bool HasExited();
  // A descriptor that polls readable once the child has exited, without
  // reaping it (a pidfd); not ok() when the system gives none (then poll
  // HasExited). Opened while the child is ours, so it names nothing else.
  UniqueFd OpenExitFd();
  // Reaps the child if it has exited; returns its status then.
  std::optional<ExitStatus> TryWait();
  bool exited() const;

  // Sends sig to the child, unless it has been reaped already.
  Error Signal(int sig);
  // Sends sig to the child's process group, unless the child has been reaped.
  Error SignalGroup(int sig);

 private:
  Process() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  mutable Mutex mu_;
  std::optional<ExitStatus> status_ GUARDED_BY(mu_);  // set once reaped
};

// Splits "K=V" entries into name and value.
std::pair<std::string_view, std::string_view> SplitEnvEntry(std::string_view kv);
// Merges environments: later entries replace earlier ones of the same name
// (case-sensitive), keeping the first position of each name.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& overrides);
// Our own environment as "K=V" entries.
std::vector<std::string> Environ();
// The value of one variable of our environment; empty when it is unset.
std::string Getenv(const char* name);
// exec.LookPath against the given PATH value.
Result<std::string> LookPath(std::string_view file, std::string_view path_env);

// Runs a command to completion with stdin from /dev/null, capturing stdout
// and stderr. The child claims its orphans (SpawnOptions::claim_orphans),
// and when ctx ends its whole tree is killed (KillProcessTree), what it
// orphaned and whatever left its process group included.
struct RunOutput {
  ExitStatus status;
  std::string out, err;
};
Result<RunOutput> RunCapture(const Context& ctx, const SpawnOptions& opts);
// RunCapture for output too large to hold: standard output goes to `on_stdout`
// as it arrives (RunOutput::out stays empty); standard error is kept whole.
Result<RunOutput> RunStreaming(const Context& ctx, const SpawnOptions& opts,
                               const std::function<void(std::string_view)>& on_stdout);

}  // namespace kelvor::base
