// Terminal sessions: long-lived shell processes with pipes on standard input,
// output and error, registered under their process id in a SessionManager.
// A session keeps the interleaved output of both streams (at most 4 MiB, the
// older half dropped when full), a read cursor for "new output", and its exit
// code once its process has ended and both streams have closed.
//
// Thread-safety: every type here is safe for concurrent use. Lock order is
// the manager's lock before a session's lock; lookups release the manager's
// lock before touching the session. One watcher thread per session, which
// reads both streams and then waits for the process, outlives the call that
// started it; it holds the session by shared_ptr, so nothing it touches can
// go away under it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/mutex.h"
#include "base/spawn.h"
#include "base/thread_group.h"
#include "base/time_source.h"
#include "localtools/exec/start_gate.h"

namespace kelvor::localtools::exec {

// The most output bytes a session retains.
inline constexpr size_t kSessionOutputLimit = 4194304;
// Exited sessions stay listed this long, and at most this many of them.
inline constexpr auto kSessionRetention = std::chrono::minutes(30);
inline constexpr size_t kMaxExitedSessions = 64;

using SessionClock = std::function<base::SysTime()>;

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  // Takes the started process and its pipe ends (stdin made non-blocking);
  // StartedSteady is read from `time`.
  TerminalSession(std::unique_ptr<base::Process> proc, std::string command, std::string shell, bool raw_output,
                  SessionClock clock, const base::TimeSource& time = base::RealTime());
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  const int64_t PID;
  const std::string Command;
  const std::string Shell;
  const base::SysTime StartedAt;
  const base::Clock::time_point StartedSteady;
  const bool rawOutput;

  // Appends a chunk of output, dropping the older half of the retained bytes
  // (cut at a character start) when the limit would be passed; wakes waiters.
  void appendOutput(std::string_view chunk);
  // Records the exit; wakes waiters.
  void markExited(int exit_code);

  struct Unread {
    std::string text;  // cleaned of CR redraws unless rawOutput
    int exitCode = 0;
    bool exited = false;
  };
  // The output not yet handed out; moves the read cursor to the end.
  Unread consumeUnread();

  struct Snapshot {
    std::string output;  // every retained byte, raw
    int exitCode = 0;
    bool exited = false;
    std::optional<base::SysTime> endedAt;
  };
  Snapshot snapshot() const;

  // The input pipe, or null once closed. It is closed when the last holder
  // lets go: a writer blocked on it keeps it open while another call
  // "closes" the input.
  std::shared_ptr<const base::UniqueFd> StdinPipe() const;
  void CloseStdin();
  // Closes the input and, unless the session has exited, kills its process
  // tree. Returns at once; the watcher marks the session exited.
  void stop();
  bool exited() const;
  // The process, for a kill of its tree together with others; shares the
  // ownership of the session.
  std::shared_ptr<base::Process> process() { return std::shared_ptr<base::Process>(shared_from_this(), proc_.get()); }

  // Starts the watcher, a thread of `watchers`, which reads both streams
  // until they close, then reaps the process and marks the session exited.
  // It holds the group until it returns, so that one outliving the wait of
  // the group's owner keeps the group, and ends it if it is the last. When
  // no thread can be had it fails ("start watcher: resource temporarily
  // unavailable") and nothing runs.
  base::Error StartWatcher(const std::shared_ptr<base::ThreadGroup>& watchers);
  // For a session whose watcher could not start: kills the process tree,
  // reaps the process and marks the session exited, on this thread.
  void EndUnwatched();
  // Makes the watcher give up on pipes that descendants still hold open.
  void AbandonPipes();

  // For waiting: the lock, the condition signalled on every change and the
  // change counter. Callers hold `mu` while reading fields through the
  // *Locked accessors.
  base::Mutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }
  base::CondVar& changed() const { return cv_; }
  uint64_t GenerationLocked() const REQUIRES(mu_) { return generation_; }
  bool exitedLocked() const REQUIRES(mu_) { return exited_; }
  int ExitCodeLocked() const REQUIRES(mu_) { return exit_code_; }
  size_t RetainedLocked() const REQUIRES(mu_) { return buf_.size(); }
  size_t CursorLocked() const REQUIRES(mu_) { return read_cursor_; }
  const std::string& OutputLocked() const REQUIRES(mu_) { return buf_; }
  std::optional<base::SysTime> EndedAtLocked() const REQUIRES(mu_) { return ended_at_; }
  Unread consumeUnreadLocked() REQUIRES(mu_);

 private:
  // Reads both streams until they close or the pipes are abandoned.
  void readLoop();

  std::unique_ptr<base::Process> proc_;
  SessionClock clock_;
  base::UniqueFd stdout_fd_;
  base::UniqueFd stderr_fd_;
  base::UniqueFd abandon_[2];  // written once to stop the watcher's reads

  mutable base::Mutex stdin_mu_;
  std::shared_ptr<const base::UniqueFd> stdin_ GUARDED_BY(stdin_mu_);

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::string buf_ GUARDED_BY(mu_);
  size_t read_cursor_ GUARDED_BY(mu_) = 0;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool exited_ GUARDED_BY(mu_) = false;
  int exit_code_ GUARDED_BY(mu_) = 0;
  std::optional<base::SysTime> ended_at_ GUARDED_BY(mu_);
};

class SessionManager {
 public:
  // `clock` gives the wall time for start, end, runtime and expiry; the
  // system clock when empty. The sessions' waits are measured on `time`,
  // which outlives the manager.
  explicit SessionManager(SessionClock clock = {}, const base::TimeSource& time = base::RealTime());
  // Ends every running session and waits a bounded time for the session
  // threads to finish.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  base::SysTime now() const { return clock_(); }
  const SessionClock& clock() const { return clock_; }
  const base::TimeSource& time() const { return time_; }

  // Spawns `opts`, whose standard streams the caller has piped, as a child
  // that claims its orphans (SpawnOptions::claim_orphans), and registers the
  // process as a session. CloseAll waits for a start under way, so the
  // process is never missed. Fails with the spawn's error, or Register's,
  // and then leaves no process behind.
  base::Result<std::shared_ptr<TerminalSession>> Start(const base::SpawnOptions& opts, std::string command,
                                                       std::string shell, bool raw_output);

  // Collects expired sessions and stores `s` under its pid, replacing an
  // earlier one, and starts its watcher. A session registered after
  // CloseAll is stopped at once, so no child outlives the server. When the
  // watcher cannot start, `s` is ended (TerminalSession::EndUnwatched) and
  // left out, and the watcher's error returned.
  base::Error Register(const std::shared_ptr<TerminalSession>& s);
  // The session of `pid`, or null.
  std::shared_ptr<TerminalSession> Lookup(int64_t pid) const;

  // Every session after collecting expired ones, in pid order.
  std::vector<std::shared_ptr<TerminalSession>> CollectAndList();

  // After the starts under way (up to kStartWait), closes the input of
  // every session and returns the processes of those still running, for
  // one kill of all their trees (base::KillProcessTrees) together with
  // others; does not remove them. Later registrations are stopped at once.
  std::vector<std::shared_ptr<base::Process>> Close();
  // Close, then kills the trees it returned in one pass; does not wait for
  // the sessions to end.
  void CloseAll();

  static constexpr std::chrono::milliseconds kStartWait{1000};

 private:
  // Removes exited sessions that ended more than 30 minutes before `now`,
  // then the earliest-ended ones beyond 64. Requires mu_ held for writing.
  void gcLocked(base::SysTime now) REQUIRES(mu_);

  SessionClock clock_;
  const base::TimeSource& time_;
  StartGate gate_;
  mutable base::SharedMutex mu_;
  std::map<int64_t, std::shared_ptr<TerminalSession>> sessions_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // The sessions' watchers; shared with them (see StartWatcher).
  const std::shared_ptr<base::ThreadGroup> watchers_ = std::make_shared<base::ThreadGroup>();
};

}  // namespace kelvor::localtools::exec
