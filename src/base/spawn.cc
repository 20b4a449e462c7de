#include "base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include "base/child_registry.h"
#include "base/eintr.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/proc_tree.h"
#include "base/procfs.h"

extern char** environ;

namespace kelvor::base {

namespace {

#ifndef POSIX_SPAWN_SETSID
#error "posix_spawn with POSIX_SPAWN_SETSID (glibc 2.26 or later) is required"
#endif

// How long RunCapture keeps reading after it killed the child's tree, for
// output still in flight; a process the kill could not tell for one of the
// tree's (an orphan that cleared its environment) may hold the pipes open for
// good.
constexpr auto kKillDrainGrace = std::chrono::seconds(2);

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Moves a descriptor above the standard three, so that the child's dup2
// onto 0, 1 and 2 never meets one of our own descriptors there.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

// A close-on-exec pipe whose ends both lie above the standard descriptors.
Error MakePipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return Error::Errno("pipe", errno);
  ends[0] = AboveStdio(ends[0]);
  ends[1] = AboveStdio(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    int saved = errno;
    CloseFd(&ends[0]);
    CloseFd(&ends[1]);
    return Error::Errno("pipe", saved);
  }
  return Error();
}

ExitStatus FromWaitStatus(int st) {
  if (WIFEXITED(st)) return ExitStatus{WEXITSTATUS(st), 0};
  if (WIFSIGNALED(st)) return ExitStatus{-1, WTERMSIG(st)};
  return ExitStatus{-1, 0};
}

// Go's findExecutable: a regular, executable file.
Error FindExecutable(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return Error::FromErrno("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return Error::New(ErrnoText(EISDIR));
  if (eaccess(file.c_str(), X_OK) == 0) return Error();
  int e = errno;
  if (e != ENOSYS && e != EPERM) return Error::New(ErrnoText(e), e == EACCES ? ErrKind::kPermission : ErrKind::kOther);
  if (st.st_mode & 0111) return Error();
  return Error::New("permission denied", ErrKind::kPermission);
}

Error ExecError(std::string_view file, const Error& cause) { return Error::Wrap("exec: " + Quote(file), cause); }

// The value of `name` in an environment list (the last entry wins), or null.
const std::string* FindEnv(const std::vector<std::string>& env, std::string_view name, std::string* value) {
  const std::string* found = nullptr;
  for (const std::string& kv : env) {
    auto [k, v] = SplitEnvEntry(kv);
    if (k == name && kv.size() > k.size()) {
      *value = std::string(v);
      found = &kv;
    }
  }
  return found;
}

// Adds sig to set, including the two signals glibc reserves for itself
// (32 and 33), which sigaddset refuses. The spawn helper sets those to
// SIG_IGN unless they are in the default set, and an ignored disposition
// survives exec; programs started by us must find every signal at default.
void AddSignal(sigset_t* set, int sig) {
  if (sigaddset(set, sig) == 0) return;
  constexpr int kBits = 8 * sizeof(unsigned long);
  auto* words = reinterpret_cast<unsigned long*>(set);
  words[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
}

// Owns the posix_spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(sig);
  }
}

std::string ExitStatus::String() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return "exit status " + std::to_string(code);
}

std::pair<std::string_view, std::string_view> SplitEnvEntry(std::string_view kv) {
  // A leading '=' belongs to the name, as Go reads such entries.
  size_t eq = kv.find('=', kv.empty() || kv[0] != '=' ? 0 : 1);
  if (eq == std::string_view::npos) return {kv, {}};
  return {kv.substr(0, eq), kv.substr(eq + 1)};
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  std::unordered_map<std::string, size_t> position;
  auto add = [&](const std::string& kv) {
    // An entry holding NUL would be cut short by the system and could
    // smuggle in another variable; it is dropped.
    if (kv.empty() || kv.find('\0') != std::string::npos) return;
    auto [name, value] = SplitEnvEntry(kv);
    if (name.size() == kv.size()) {
      out.push_back(kv);  // not "K=V": kept as it is, never merged
      return;
    }
    auto [it, inserted] = position.emplace(std::string(name), out.size());
    if (inserted) {
      out.push_back(kv);
    } else {
      out[it->second] = kv;
    }
  };
  for (const std::string& kv : base) add(kv);
  for (const std::string& kv : overrides) add(kv);
  return out;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Result<std::string> LookPath(std::string_view file, std::string_view path_env) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (Error err = FindExecutable(name); !err.ok()) return ExecError(file, err);
    return name;
  }
  if (!name.empty()) {
    size_t start = 0;
    for (;;) {
      size_t colon = path_env.find(':', start);
      std::string_view dir = path_env.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (dir.empty()) dir = ".";  // an empty element means the current directory
      std::string candidate = paths::Join({dir, name});
      if (FindExecutable(candidate).ok()) {
        // A program found through a relative PATH entry is refused: which
        // one runs would depend on the working directory.
        if (!paths::IsAbs(candidate)) {
          return ExecError(file, Error::New("cannot run executable found relative to current directory"));
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return ExecError(file, Error::New("executable file not found in $PATH", ErrKind::kNotExist));
}

Result<std::unique_ptr<Process>> Process::Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return Error::New("exec: no command");
  // The program: looked up on the child's PATH (ours when it sets none).
  std::string path = opts.argv[0];
  if (path.find('/') == std::string::npos) {
    std::string path_env;
    bool have = opts.env && FindEnv(*opts.env, "PATH", &path_env) != nullptr;
    if (!have) {
      const char* ours = std::getenv("PATH");
      path_env = ours ? ours : "";
    }
    Result<std::string> found = LookPath(path, path_env);
    if (!found.ok()) return found.error();
    path = std::move(found.value());
  }
  if (!opts.dir.empty()) {
    struct stat st {};
    if (stat(opts.dir.c_str(), &st) != 0) return Error::FromErrno("chdir", opts.dir, errno);
  }

  std::unique_ptr<Process> proc(new Process());
  SpawnSetup setup;
  int devnull = -1;
  int child_in = -1, child_out = -1, child_err = -1;
  auto close_child_ends = [&] {
    CloseFd(&devnull);
    CloseFd(&child_in);
    CloseFd(&child_out);
    CloseFd(&child_err);
  };
  auto get_devnull = [&]() -> int {
    if (devnull < 0) devnull = AboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC));
    return devnull;
  };
  // Sets up one standard stream; `parent_end` receives our pipe end, and
  // `given` is the caller's descriptor for kFd.
  auto stream = [&](StdioMode mode, int target, bool child_reads, int given, int* child_end, int* parent_end) -> Error {
    switch (mode) {
      case StdioMode::kInherit:
        return Error();
      case StdioMode::kFd: {
        if (given < 0) return Error::New("spawn: no descriptor given for a standard stream");
        // A copy above the standard three, so that no dup2 of another
        // stream can overwrite it first; closed with the other child ends.
        *child_end = fcntl(given, F_DUPFD_CLOEXEC, 3);
        if (*child_end < 0) return Error::Errno("dup", errno);
        posix_spawn_file_actions_adddup2(&setup.actions, *child_end, target);
        return Error();
      }
      case StdioMode::kNull: {
        int fd = get_devnull();
        if (fd < 0) return Error::FromErrno("open", "/dev/null", errno);
        posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
        return Error();
      }
      case StdioMode::kPipe: {
        int ends[2];
        if (Error err = MakePipe(ends); !err.ok()) return err;
        *child_end = child_reads ? ends[0] : ends[1];
        *parent_end = child_reads ? ends[1] : ends[0];
        posix_spawn_file_actions_adddup2(&setup.actions, *child_end, target);
        return Error();
      }
    }
    return Error();
  };
  Error err = stream(opts.stdin_mode, 0, true, -1, &child_in, &proc->stdin_fd_);
  if (err.ok()) err = stream(opts.stdout_mode, 1, false, opts.stdout_fd, &child_out, &proc->stdout_fd_);
  if (err.ok()) {
    if (opts.stderr_to_stdout) {
      posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    } else {
      err = stream(opts.stderr_mode, 2, false, opts.stderr_fd, &child_err, &proc->stderr_fd_);
    }
  }
  if (!err.ok()) {
    close_child_ends();
    return err;
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, opts.dir.c_str());
  // Only the three standard streams reach the child. Our own descriptors
  // are close-on-exec, but ones inherited from our parent or opened by a
  // library may not be, and a child holding such a pipe open can keep
  // whoever reads it waiting for good.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // Empty signal mask and default dispositions: an ignored SIGPIPE or a
  // blocked SIGINT in this process must not leak into the child.
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) AddSignal(&defaults, sig);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attr, flags);
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const std::string& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  internal::ChildRegistry& registry = internal::ChildRegistry::Get();
  // A claiming child's tree carries its run id, the mark by which its
  // orphans are told apart from those of other runs.
  std::string run_id;
  std::vector<std::string> claiming_env;
  const std::vector<std::string>* child_env = opts.env ? &*opts.env : nullptr;
  if (opts.claim_orphans) {
    run_id = registry.NewRunId();
    claiming_env = MergeEnv(opts.env ? *opts.env : Environ(), {std::string(internal::kRunIdVar) + "=" + run_id});
    child_env = &claiming_env;
  }
  std::vector<char*> envp;
  char** env = environ;
  if (child_env != nullptr) {
    envp.reserve(child_env->size() + 1);
    for (const std::string& kv : *child_env) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  // glibc reports failures of the file actions and of exec itself here.
  // The child is registered before a reaper of adopted orphans can look at
  // our children again: its exit status is this Process's.
  pid_t pid = -1;
  int rc;
  {
    ReaderLock spawning(registry.lock());
    rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), env);
    if (rc == 0) {
      std::optional<internal::ChildRegistry::ClaimStart> claim;
      if (opts.claim_orphans) {
        // Unreaped, so the stat read is this child's; should it fail, the
        // claim starts now, which is no earlier than the child did.
        Result<ProcStat> st = ReadProcStat(pid);
        claim = internal::ChildRegistry::ClaimStart{st.ok() ? st->start_ticks : BootTicksNow(), std::move(run_id)};
      }
      registry.Add(pid, opts.spare_orphans && opts.new_session, std::move(claim));
    }
  }
  close_child_ends();
  if (rc != 0) return Error::FromErrno("fork/exec", path, rc);  // ~Process closes our ends
  proc->pid_ = pid;
  return proc;
}

Process::~Process() {
  CloseFd(&stdin_fd_);
  CloseFd(&stdout_fd_);
  CloseFd(&stderr_fd_);
  // Never block here: a child still running is its owner's to stop and
  // reap; with an adoption running (orphans.h), its reaper reaps it.
  if (pid_ > 0 && !TryWait()) internal::ChildRegistry::Get().Abandon(pid_);
}

void Process::CloseStdin() { CloseFd(&stdin_fd_); }
void Process::CloseStdout() { CloseFd(&stdout_fd_); }
void Process::CloseStderr() { CloseFd(&stderr_fd_); }

int Process::ReleaseStdout() { return std::exchange(stdout_fd_, -1); }
int Process::ReleaseStderr() { return std::exchange(stderr_fd_, -1); }
int Process::ReleaseStdin() { return std::exchange(stdin_fd_, -1); }

std::optional<ExitStatus> Process::TryWait() {
  MutexLock lk(mu_);
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  const pid_t r = RetryOnEintr([&] { return waitpid(pid_, &st, WNOHANG); });
  if (r == pid_) {
    status_ = FromWaitStatus(st);
  } else if (r < 0 && errno == ECHILD) {
    // Reaped behind our back (SIGCHLD ignored, or a wait for any child
    // elsewhere): the status is lost, but the pid is no longer ours.
    status_ = ExitStatus{-1, 0};
  }
  if (status_) internal::ChildRegistry::Get().Remove(pid_);
  return status_;
}

// Blocks without reaping (WNOWAIT), so the reaping itself happens under the
// lock that Signal takes: a signal can never reach a reused pid.
ExitStatus Process::Wait() {
  for (;;) {
    if (std::optional<ExitStatus> st = TryWait()) return *st;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    const int rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (rc == 0 || InterruptedBySignal(rc)) continue;  // TryWait reaps it, or finds it still running
    MutexLock lk(mu_);
    if (!status_) {
      status_ = ExitStatus{-1, 0};
      internal::ChildRegistry::Get().Remove(pid_);
    }
    return *status_;
  }
}

bool Process::HasExited() {
  MutexLock lk(mu_);
  if (status_ || pid_ <= 0) return true;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  const int rc =
      RetryOnEintr([&] { return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); });
  return rc != 0 || info.si_pid == pid_;
}

UniqueFd Process::OpenExitFd() {
  MutexLock lk(mu_);
  if (status_ || pid_ <= 0) return UniqueFd();
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
#else
  return UniqueFd();
#endif
}

bool Process::exited() const {
  MutexLock lk(mu_);
  return status_.has_value();
}

Error Process::Signal(int sig) {
  MutexLock lk(mu_);
  if (status_ || pid_ <= 0) return Error::New("os: process already finished");
  if (kill(pid_, sig) != 0) {
    if (errno == ESRCH) return Error::New("os: process already finished");
    return Error::Errno("kill", errno);
  }
  return Error();
}

Error Process::SignalGroup(int sig) {
  MutexLock lk(mu_);
  if (status_ || pid_ <= 0) return Error::New("os: process already finished");
  if (kill(-pid_, sig) != 0) {
    if (errno == ESRCH) return Error::New("os: process already finished");
    return Error::Errno("kill", errno);
  }
  return Error();
}

// When ctx ends the child's tree is killed and the output read so far comes
// back with the killed status, not an error; callers tell a cancellation or
// time-out by ctx.Err(). Without ctx ending, reading lasts until both pipes
// close, so a descendant that keeps them open keeps RunCapture waiting.
Result<RunOutput> RunCapture(const Context& ctx, const SpawnOptions& opts) {
  std::string out;
  Result<RunOutput> run = RunStreaming(ctx, opts, [&out](std::string_view p) { out.append(p); });
  if (run.ok()) run->out = std::move(out);
  return run;
}

Result<RunOutput> RunStreaming(const Context& ctx, const SpawnOptions& opts,
                               const std::function<void(std::string_view)>& on_stdout) {
  if (Error err = ctx.Err(); !err.ok()) return err;
  SpawnOptions o = opts;
  o.stdin_mode = StdioMode::kNull;
  o.stdout_mode = StdioMode::kPipe;
  o.stderr_mode = StdioMode::kPipe;
  // Stopped, it ends with every process it started, as a command does.
  o.claim_orphans = true;
  Result<std::unique_ptr<Process>> spawned = Process::Spawn(o);
  if (!spawned.ok()) return spawned.error();
  Process& proc = **spawned;

  auto kill_child = [&] { KillProcessTree(proc); };
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error err = Error::Errno("pipe", errno);
    kill_child();
    proc.Wait();
    return err;
  }
  Context::Registration reg = ctx.OnDone([fd = wake[1]] {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(fd, &c, 1);
  });

  RunOutput out;
  bool killed = false;
  Clock::time_point give_up{};
  char buf[65536];
  while (proc.stdout_fd() >= 0 || proc.stderr_fd() >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int wake_at = -1, out_at = -1, err_at = -1;
    if (!killed) {
      wake_at = static_cast<int>(n);
      fds[n++] = {wake[0], POLLIN, 0};
    }
    if (proc.stdout_fd() >= 0) {
      out_at = static_cast<int>(n);
      fds[n++] = {proc.stdout_fd(), POLLIN, 0};
    }
    if (proc.stderr_fd() >= 0) {
      err_at = static_cast<int>(n);
      fds[n++] = {proc.stderr_fd(), POLLIN, 0};
    }
    int timeout = -1;
    if (killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left) + 1;
    }
    if (PollRetry(fds, n, timeout) < 0) break;
    if (wake_at >= 0 && fds[wake_at].revents != 0) {
      killed = true;
      give_up = Clock::now() + kKillDrainGrace;
      kill_child();
    }
    auto drain = [&](int at, auto&& sink, void (Process::*close_it)()) {
      if (at < 0 || fds[at].revents == 0) return;
      ssize_t got = ReadRetry(fds[at].fd, buf, sizeof buf);
      if (got > 0) {
        sink(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EAGAIN) {
        (proc.*close_it)();
      }
    };
    drain(out_at, on_stdout, &Process::CloseStdout);
    drain(
        err_at, [&out](std::string_view p) { out.err.append(p); }, &Process::CloseStderr);
  }
  reg.Reset();  // after this the callback no longer touches the wake pipe
  close(wake[0]);
  close(wake[1]);
  proc.CloseStdout();
  proc.CloseStderr();
  out.status = proc.Wait();
  return out;
}

}  // namespace kelvor::base
