/*
 * Runs commands as terminal sessions. Each TerminalSession owns a spawned process and its pipes. A
 * watcher thread per session polls stdout and stderr into one shared buffer, then reaps the
 * process and records its exit. SessionManager spawns sessions and stores them by pid, starts
 * their watchers, and collects old exited sessions whenever it registers or lists. On close it
 * shuts every session's input and hands back the trees still running. Readers take the session's
 * mutex and either copy everything (snapshot) or take what lies past the read cursor
 * (consumeUnread); every change bumps a generation counter and wakes the condition variable.
 */
#include "localtools/exec/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/pipe_write.h"
#include "base/proc_tree.h"
#include "base/utf8.h"
#include "localtools/exec/output_clean.h"

namespace kelvor::localtools::exec {

namespace {

// Reads hand over chunks of at most this size.
constexpr size_t kReadChunk = 4096;
// How long the manager's destructor waits for session threads to finish.
constexpr auto kThreadDrain = std::chrono::seconds(5);

// An empty clock falls back to base::Now, so callers may pass {} and clock_ is never called empty.
SessionClock OrSystemClock(SessionClock c) {
  if (c) return c;
  return [] { return base::Now(); };
}

}  // namespace

// PID and StartedAt read `proc` and `clock` before proc_ and clock_ move them away; this works
// only because those members are declared, and so initialised, earlier in the class.
TerminalSession::TerminalSession(std::unique_ptr<base::Process> proc, std::string command, std::string shell,
                                 bool raw_output, SessionClock clock, const base::TimeSource& time)
    : PID(proc->pid()),
      Command(std::move(command)),
      Shell(std::move(shell)),
      StartedAt(OrSystemClock(clock)()),
      StartedSteady(time.Now()),
      rawOutput(raw_output),
      proc_(std::move(proc)),
      clock_(OrSystemClock(std::move(clock))) {
  // The session takes over the stdout and stderr descriptors; readLoop polls these members and
  // resets each one when its stream ends.
  stdout_fd_.reset(proc_->ReleaseStdout());
  stderr_fd_.reset(proc_->ReleaseStderr());
  // Stdin is made non-blocking, so a write to a full pipe fails with EAGAIN instead of hanging the
  // caller; a negative value means no input pipe was created, and stdin_ then stays null.
  int in = proc_->ReleaseStdin();
  if (in >= 0) {
    base::SetNonBlocking(in);
    stdin_ = std::make_shared<const base::UniqueFd>(in);
  }
  // Without this pipe the readers stop only when their streams close.
  base::MakePipe(abandon_, O_NONBLOCK);
}

TerminalSession::~TerminalSession() = default;

void TerminalSession::appendOutput(std::string_view chunk) {
  {
    base::MutexLock lk(mu_);
    // Trimming example: with 4194304 bytes held and a 100-byte chunk, the cut starts at 2097152
    // and moves forward past UTF-8 continuation bytes. The cursor moves back by the same amount,
    // clamped to 0. Unread bytes inside the dropped half are lost. With fewer than two bytes held,
    // nothing is cut.
    if (buf_.size() + chunk.size() > kSessionOutputLimit && buf_.size() >= 2) {
      const size_t cut = base::utf8::SkipContinuation(buf_, buf_.size() / 2);
      buf_.erase(0, cut);
      read_cursor_ = read_cursor_ > cut ? read_cursor_ - cut : 0;
    }
    buf_.append(chunk);
    // A waiter compares GenerationLocked before and after waking, to tell real output or an exit
    // from a spurious wake-up.
    generation_++;
  }
  // Waiters are notified after the lock is released, so they do not wake only to block on mu_.
  cv_.NotifyAll();
}

void TerminalSession::markExited(int exit_code) {
  {
    base::MutexLock lk(mu_);
    exited_ = true;
    exit_code_ = exit_code;
    // The wall-clock end time is what gcLocked measures retention and the exited-session cap
    // against.
    ended_at_ = clock_();
    generation_++;
  }
  cv_.NotifyAll();
}

TerminalSession::Unread TerminalSession::consumeUnreadLocked() {
  Unread u;
  // The cursor is clamped to the buffer length, so substr never starts past the end.
  read_cursor_ = std::min(read_cursor_, buf_.size());
  u.text = buf_.substr(read_cursor_);
  read_cursor_ = buf_.size();
  u.exitCode = exit_code_;
  u.exited = exited_;
  // Cleaning applies only to the slice handed out; buf_ stays raw for snapshot, and the cursor
  // counts raw bytes.
  if (!rawOutput) u.text = cleanTerminalStream(u.text, false);
  return u;
}

TerminalSession::Unread TerminalSession::consumeUnread() {
  base::MutexLock lk(mu_);
  return consumeUnreadLocked();
}

TerminalSession::Snapshot TerminalSession::snapshot() const {
  base::MutexLock lk(mu_);
  return Snapshot{buf_, exit_code_, exited_, ended_at_};
}

bool TerminalSession::exited() const {
  base::MutexLock lk(mu_);
  return exited_;
}

// Returning a shared copy keeps the descriptor open for a writer even if CloseStdin runs
// meanwhile.
std::shared_ptr<const base::UniqueFd> TerminalSession::StdinPipe() const {
  base::MutexLock lk(stdin_mu_);
  return stdin_;
}

// The swap takes stdin_ out under the lock. The descriptor closes when `old` leaves scope, outside
// stdin_mu_, unless another holder still has it.
void TerminalSession::CloseStdin() {
  std::shared_ptr<const base::UniqueFd> old;
  {
    base::MutexLock lk(stdin_mu_);
    old.swap(stdin_);
  }
}

void TerminalSession::stop() {
  CloseStdin();
  // Stop does not wait; the watcher reaps the process and calls markExited.
  if (exited()) return;
  // The process is reaped only after both streams closed, so while the
  // session runs its pid, group and session ids are still ours.
  base::KillProcessTree(*proc_);
}

// This runs on the caller's thread and blocks in Wait until the killed process is reaped.
void TerminalSession::EndUnwatched() {
  CloseStdin();
  base::KillProcessTree(*proc_);
  base::ExitStatus st = proc_->Wait();
  stdout_fd_.reset();
  stderr_fd_.reset();
  // An exit by signal is recorded as -1; otherwise the process's own exit code is kept.
  markExited(st.signal != 0 ? -1 : st.code);
}

// Any byte makes abandon_[0] readable, which is all readLoop checks. The write result is ignored:
// the pipe is non-blocking, and an earlier byte already leaves it readable.
void TerminalSession::AbandonPipes() {
  if (abandon_[1].ok()) {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(abandon_[1].get(), &c, 1);
  }
}

// The poll set is rebuilt on each pass from the streams still open, with the abandon pipe placed
// right after them. For example, once stdout has closed, stderr sits at fds[0] and the abandon
// pipe at fds[1]. The loop returns when both streams have closed, when poll fails, or when the
// pipes are abandoned.
void TerminalSession::readLoop() {
  char buf[kReadChunk];
  base::UniqueFd* streams[2] = {&stdout_fd_, &stderr_fd_};
  for (;;) {
    pollfd fds[3];
    base::UniqueFd* polled[2] = {nullptr, nullptr};
    nfds_t n = 0;
    for (base::UniqueFd* fd : streams) {
      if (!fd->ok()) continue;
      polled[n] = fd;
      fds[n++] = {fd->get(), POLLIN, 0};
    }
    if (n == 0) return;
    const nfds_t streams_polled = n;
    if (abandon_[0].ok()) fds[n++] = {abandon_[0].get(), POLLIN, 0};
    if (base::PollRetry(fds, n, -1) < 0) return;
    // Abandonment is checked before any read, so it wins over output that is still waiting.
    if (n > streams_polled && fds[streams_polled].revents != 0) return;
    for (nfds_t i = 0; i < streams_polled; i++) {
      if (fds[i].revents == 0) continue;
      ssize_t got = base::ReadRetry(polled[i]->get(), buf, sizeof buf);
      if (got > 0) {
        appendOutput(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EAGAIN) {
        polled[i]->reset();
      }
    }
  }
}

// The lambda holds the session and the group by shared_ptr. The order matters: the parent's pipe
// ends are closed before Wait, and only then is the session marked exited.
base::Error TerminalSession::StartWatcher(const std::shared_ptr<base::ThreadGroup>& watchers) {
  // A thread of its own, not one of the pool's: the process's thread count
  // drops as soon as the watcher is done.
  const bool started = watchers->Start([self = shared_from_this(), group = watchers] {
    self->readLoop();
    self->stdout_fd_.reset();
    self->stderr_fd_.reset();
    base::ExitStatus st = self->proc_->Wait();
    self->markExited(st.signal != 0 ? -1 : st.code);
  });
  // The group closes only with the last watcher or its manager, neither of
  // which starts one: a refusal means no thread could be had.
  if (!started) return base::Error::Errno("start watcher", EAGAIN);
  return base::Error();
}

SessionManager::SessionManager(SessionClock clock, const base::TimeSource& time)
    : clock_(OrSystemClock(std::move(clock))), time_(time) {}

SessionManager::~SessionManager() {
  // CloseAll kills the trees first. Abandoning the pipes then frees watchers stuck on pipes that
  // descendants still hold open.
  CloseAll();
  std::vector<std::shared_ptr<TerminalSession>> all;
  {
    base::ReaderLock lk(mu_);
    for (auto& [pid, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) s->AbandonPipes();
  // Bounded: a process that cannot be reaped must not hold up the server's
  // end. A watcher still running then keeps the group (and joins the others)
  // and lets itself go when it returns.
  (void)watchers_->WaitFor(time_.RealDuration(kThreadDrain));
}

base::Result<std::shared_ptr<TerminalSession>> SessionManager::Start(const base::SpawnOptions& opts,
                                                                     std::string command, std::string shell,
                                                                     bool raw_output) {
  // The pass is held until Start returns, so Close waits for this spawn and its registration.
  StartGate::Pass pass = gate_.Enter();
  // What the session orphans is ended with its tree.
  base::SpawnOptions claiming = opts;
  // Only a copy is changed; the caller's options stay as they were.
  claiming.claim_orphans = true;
  base::Result<std::unique_ptr<base::Process>> proc = base::Process::Spawn(claiming);
  if (!proc.ok()) return proc.error();
  auto session = std::make_shared<TerminalSession>(std::move(proc).value(), std::move(command), std::move(shell),
                                                   raw_output, clock_, time_);
  if (base::Error err = Register(session); !err.ok()) return err;
  return session;
}

// Collection runs before insertion, and an existing entry under the same pid is overwritten.
// closed_ is read under the same write lock as the insertion, so either Close lists this session
// or this call sees closed_ and stops it.
base::Error SessionManager::Register(const std::shared_ptr<TerminalSession>& s) {
  bool closed;
  {
    base::WriterLock lk(mu_);
    gcLocked(clock_());
    sessions_[s->PID] = s;
    closed = closed_;
  }
  if (base::Error err = s->StartWatcher(watchers_); !err.ok()) {
    {
      base::WriterLock lk(mu_);
      auto it = sessions_.find(s->PID);
      // The entry is erased only if it is still this session, since a later Register for the same
      // pid may have replaced it.
      if (it != sessions_.end() && it->second == s) sessions_.erase(it);
    }
    s->EndUnwatched();
    return err;
  }
  if (closed) s->stop();
  return base::Error();
}

std::shared_ptr<TerminalSession> SessionManager::Lookup(int64_t pid) const {
  base::ReaderLock lk(mu_);
  auto it = sessions_.find(pid);
  return it == sessions_.end() ? nullptr : it->second;
}

// A write lock is needed because collection may erase entries.
std::vector<std::shared_ptr<TerminalSession>> SessionManager::CollectAndList() {
  base::WriterLock lk(mu_);
  gcLocked(clock_());
  std::vector<std::shared_ptr<TerminalSession>> out;
  out.reserve(sessions_.size());
  for (auto& [pid, s] : sessions_) out.push_back(s);
  return out;
}

std::vector<std::shared_ptr<base::Process>> SessionManager::Close() {
  // This waits up to kStartWait for Start calls that are under way, so their sessions are in the
  // map before it is copied.
  gate_.Close(std::chrono::duration_cast<std::chrono::milliseconds>(time_.RealDuration(kStartWait)));
  std::vector<std::shared_ptr<TerminalSession>> all;
  {
    base::WriterLock lk(mu_);
    closed_ = true;
    for (auto& [pid, s] : sessions_) all.push_back(s);
  }
  std::vector<std::shared_ptr<base::Process>> running;
  for (auto& s : all) {
    s->CloseStdin();
    // The process is reaped only after both streams closed, so while the
    // session runs its pid, group and session ids are still ours.
    if (!s->exited()) running.push_back(s->process());
  }
  return running;
}

void SessionManager::CloseAll() {
  base::KillProcessTrees(Close());
}

// Running sessions and sessions without an end time are never removed. Example: 70 exited
// sessions, all ended within 30 minutes, lose the 6 with the earliest endedAt; any ended more than
// 30 minutes ago go in the first pass whatever the count.
void SessionManager::gcLocked(base::SysTime now) {
  struct ExitedRec {
    int64_t pid;
    base::SysTime endedAt;
  };
  std::vector<ExitedRec> kept;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    bool exited;
    std::optional<base::SysTime> ended;
    {
      // The manager's lock is already held, and taking the session's lock second keeps the stated
      // lock order.
      base::MutexLock lk(it->second->mutex());
      exited = it->second->exitedLocked();
      ended = it->second->EndedAtLocked();
    }
    if (!exited || !ended) {
      ++it;
      continue;
    }
    if (now - *ended > kSessionRetention) {
      it = sessions_.erase(it);
      continue;
    }
    kept.push_back(ExitedRec{it->first, *ended});
    ++it;
  }
  while (kept.size() > kMaxExitedSessions) {
    auto oldest = std::min_element(kept.begin(), kept.end(),
                                   [](const ExitedRec& a, const ExitedRec& b) { return a.endedAt < b.endedAt; });
    sessions_.erase(oldest->pid);
    kept.erase(oldest);
  }
}

}  // namespace kelvor::localtools::exec
