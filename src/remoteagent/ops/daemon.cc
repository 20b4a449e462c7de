#include "remoteagent/ops/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/eintr.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/record_lock.h"
#include "base/text.h"
#include "remoteagent/device/device_dir.h"

namespace kelvor::remoteagent::ops {

namespace {

using base::Error;
using base::Result;

// A process start is known to whole seconds of the boot time only, so one
// that seems to have started a little after the PID file was written is
// still taken for the recorded one.
constexpr std::chrono::seconds kStartSlack{2};
constexpr std::chrono::milliseconds kStopWait{4000};
constexpr std::chrono::milliseconds kStopPoll{120};
// How long a refused start looks for the PID of the agent that holds the
// instance lock (it records itself a moment after taking it), and how often
// it tries the lock meanwhile: a reader testing it holds it for a moment.
constexpr std::chrono::milliseconds kHolderWait{2000};
constexpr std::chrono::milliseconds kClaimPoll{20};
// How many agents one stop looks for: the recorded one, and one that holds
// the instance lock without being recorded yet.
constexpr int kStopRounds = 3;

Result<std::string> PIDPathOrDefault(std::string_view path) {
  if (path.empty()) return device::DefaultAgentPIDPath();
  return std::string(path);
}

// Deletes the PID file at `path` when it is still the file that was read:
// an agent that has just replaced it keeps its record.
void RemoveIfSame(const std::string& path, const struct stat& read) {
  auto now = base::Lstat(path);
  if (now.ok() && now->st_dev == read.st_dev && now->st_ino == read.st_ino) ::unlink(path.c_str());
}

base::SysTime ModTime(const struct stat& st) {
  return base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The records this process holds, by device and inode. The kernel keeps a
// record lock per process and ends it when the process closes any
// descriptor of the file, so a reader in the holding process must not open
// a held record at all: it looks here first. Process-wide, as the lock is.
class HeldRecords {
 public:
  static HeldRecords& Get() {
    static auto* records = new HeldRecords;  // never destroyed: a record may be let go during exit
    return *records;
  }
  void Add(dev_t dev, ino_t ino) {
    base::MutexLock lock(mu_);
    held_.emplace_back(dev, ino);
  }
  void Remove(dev_t dev, ino_t ino) {
    base::MutexLock lock(mu_);
    auto it = std::find(held_.begin(), held_.end(), std::make_pair(dev, ino));
    if (it != held_.end()) held_.erase(it);
  }
  bool Has(const struct stat& st) {
    base::MutexLock lock(mu_);
    return std::find(held_.begin(), held_.end(), std::make_pair(st.st_dev, st.st_ino)) != held_.end();
  }

 private:
  base::Mutex mu_;
  std::vector<std::pair<dev_t, ino_t>> held_ GUARDED_BY(mu_);
};

bool HeldHere(const std::string& path) {
  auto st = base::Lstat(path);
  return st.ok() && HeldRecords::Get().Has(*st);
}

// Whether another process holds the lock of the open record `fd`; a file
// system that cannot answer counts as nobody.
std::optional<pid_t> LockHolder(int fd) {
  auto holder = base::WholeFileLockHolder(fd);
  if (!holder.ok()) return std::nullopt;
  return *holder;
}

// Deletes the record at `path` unless an agent holds it: this process, or
// another that took it over meanwhile.
void RemoveUnlessHeld(const std::string& path) {
  if (HeldHere(path)) return;
  auto file = base::OpenRegularFile(path);
  if (!file.ok()) {
    if (!file.error().IsNotExist()) ::unlink(path.c_str());
    return;
  }
  if (LockHolder(file->fd.get())) return;
  RemoveIfSame(path, file->st);
}

// A new, flushed temporary file beside `target` holding the record of
// `pid`, for a rename or link into place.
Result<base::TempFile> NewRecordFile(const std::string& target, pid_t pid) {
  const std::string dir = base::paths::Dir(target);
  if (Error err = base::MkdirAll(dir, 0700); !err.ok()) return err;
  auto temp = base::CreateTempFile(dir, fmt::format("{}.tmp.{}.", base::paths::Base(target), ::getpid()));
  if (!temp.ok()) return temp.error();
  const int e = base::WriteAll(temp->fd.get(), fmt::format("{}\n", pid));
  if (e != 0) {
    ::unlink(temp->path.c_str());
    return Error::FromErrno("write", temp->path, e);
  }
  (void)::fsync(temp->fd.get());  // best effort: write errors are caught above; this adds durability
  return std::move(temp).value();
}

std::string InstanceLockPath(const std::string& pid_path) {
  return base::paths::Join({base::paths::Dir(pid_path), std::string(kInstanceLockName)});
}

base::UniqueFd OpenInstanceLock(const std::string& lock_path, int flags) {
  return base::UniqueFd(base::OpenRetry(lock_path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Takes the flock of `fd` without waiting: 0, EWOULDBLOCK while another
// holds it, or another errno value.
int TryFlock(int fd) {
  return base::RetryOnEintr([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0 ? 0 : errno;
}

// The PID that the instance lock at `fd` names (its holder writes it once it
// has the lock); nothing for garbage.
std::optional<pid_t> InstanceLockPID(int fd) {
  std::string text(64, '\0');
  const ssize_t n = base::PreadRetry(fd, text.data(), text.size(), 0);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return ValidDaemonPID(internal::ParsePIDText(text).value_or(0));
}

// Whether the instance lock at `lock_path` is held, and by whom as far as
// its content tells (a PID that is a live agent of this program).
struct InstanceHolder {
  bool held = false;
  std::optional<pid_t> pid;
};
// The PID the held instance lock at `fd` names when it is a live agent of
// this program other than this process, started no later than it wrote it.
std::optional<pid_t> VerifiedLockPID(int fd, const DaemonOS& os) {
  struct stat st {};
  const std::optional<pid_t> pid = InstanceLockPID(fd);
  if (!pid || *pid == os.self_pid() || ::fstat(fd, &st) != 0) return std::nullopt;
  if (!internal::isVerifiedKelvorProcess(*pid, ModTime(st), os)) return std::nullopt;
  return pid;
}

InstanceHolder ExamineInstanceLock(const std::string& lock_path, const DaemonOS& os) {
  base::UniqueFd fd = OpenInstanceLock(lock_path, O_RDONLY);
  if (!fd.ok()) return {};
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return {};  // unlocked when fd closes
  if (errno != EWOULDBLOCK) return {};
  return {true, VerifiedLockPID(fd.get(), os)};
}

}  // namespace

std::optional<pid_t> ValidDaemonPID(int64_t value) {
  static_assert(std::numeric_limits<pid_t>::max() == 2147483647);
  if (value < 1 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

namespace internal {

std::optional<int64_t> ParsePIDText(std::string_view text) {
  std::string_view line = base::TrimSpace(text.substr(0, text.find('\n')));
  if (!line.empty() && line[0] == '+') line.remove_prefix(1);
  int64_t value = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return std::nullopt;
  return value;
}

bool isVerifiedKelvorProcess(pid_t pid, base::SysTime recorded_at, const DaemonOS& os) {
  if (pid == os.self_pid()) return true;
  const std::string own = os.own_comm();
  if (own.empty()) return false;
  auto facts = os.inspect(pid);
  if (!facts.ok()) return false;
  return !facts->zombie && facts->comm == own && facts->started <= recorded_at + kStartSlack;
}

}  // namespace internal

Error WriteDaemonPID(std::string_view path, int64_t pid) {
  if (!ValidDaemonPID(pid)) return Error::New(fmt::format("invalid PID {}", pid));
  auto target = PIDPathOrDefault(path);
  if (!target.ok()) return target.error();
  return device::WriteFileAtomic(*target, fmt::format("{}\n", pid), 0600);
}

Error WriteDaemonPIDIfAbsent(std::string_view path, int64_t pid) {
  const std::optional<pid_t> valid = ValidDaemonPID(pid);
  if (!valid) return Error::New(fmt::format("invalid PID {}", pid));
  auto target = PIDPathOrDefault(path);
  if (!target.ok()) return target.error();
  auto temp = NewRecordFile(*target, *valid);
  if (!temp.ok()) return temp.error();
  // A link never replaces a name that exists, unlike a rename.
  if (::link(temp->path.c_str(), target->c_str()) == 0 || errno == EEXIST) {
    ::unlink(temp->path.c_str());
    return Error();
  }
  const int e = errno;
  // A file system without hard links: renamed while the name is free, with
  // a short race against a daemon that records itself in between.
  auto st = base::Lstat(*target);
  if (!st.ok() && st.error().IsNotExist() && ::rename(temp->path.c_str(), target->c_str()) == 0) return Error();
  ::unlink(temp->path.c_str());
  return Error::FromErrno("link", *target, e);
}

namespace {

// Records this process in `target` under a record lock: the open, locked
// record and its device and inode.
struct WrittenRecord {
  base::UniqueFd fd;
  struct stat st {};
};
Result<WrittenRecord> WriteOwnRecord(const std::string& target) {
  auto temp = NewRecordFile(target, ::getpid());
  if (!temp.ok()) return temp.error();
  struct stat st {};
  int e = base::LockWholeFile(temp->fd.get());
  if (e == 0 && ::fstat(temp->fd.get(), &st) != 0) e = errno;
  if (e != 0) {
    ::unlink(temp->path.c_str());
    return Error::FromErrno("lock", temp->path, e);
  }
  // Known as held before its name appears, so that no reader here opens it.
  HeldRecords::Get().Add(st.st_dev, st.st_ino);
  if (::rename(temp->path.c_str(), target.c_str()) != 0) {
    e = errno;
    HeldRecords::Get().Remove(st.st_dev, st.st_ino);
    ::unlink(temp->path.c_str());
    return Error::FromErrno("rename", target, e);
  }
  base::SyncDir(base::paths::Dir(target));
  return WrittenRecord{std::move(temp->fd), st};
}

// Removes the instance lock at `lock_path` while `*fd` still holds it, when
// the name is still that file, then lets it go.
void ReleaseInstance(const std::string& lock_path, base::UniqueFd* fd) {
  if (!fd->ok()) return;
  struct stat held {};
  auto named = base::Lstat(lock_path);
  if (::fstat(fd->get(), &held) == 0 && named.ok() && named->st_dev == held.st_dev && named->st_ino == held.st_ino) {
    ::unlink(lock_path.c_str());
  }
  fd->reset();
}

// Opens the instance lock at `lock_path` (created 0600) into `*fd` and
// takes its flock without waiting: 0, EWOULDBLOCK while another process
// holds it (`*fd` then open on the file it holds), or another errno value.
// A file its holder removed between the open and the flock is not the lock
// any more: the name is opened again.
int TakeInstance(const std::string& lock_path, base::UniqueFd* fd) {
  for (;;) {
    *fd = OpenInstanceLock(lock_path, O_RDWR | O_CREAT);
    if (!fd->ok()) return errno;
    if (const int e = TryFlock(fd->get()); e != 0) return e;
    struct stat held {};
    if (::fstat(fd->get(), &held) != 0) return errno;
    auto named = base::Lstat(lock_path);
    if (named.ok() && named->st_dev == held.st_dev && named->st_ino == held.st_ino) return 0;
    if (!named.ok() && !named.error().IsNotExist()) return named.error().errnum();
  }
}

// The PID of the agent that holds the instance lock at `lock_path`, looked
// for up to kHolderWait: its held record, else what the lock file says.
// Stops early, with the lock in `*fd`, when the lock comes free and is taken
// here.
struct Holder {
  bool taken_here = false;
  pid_t pid = 0;
};
Holder FindHolder(const std::string& lock_path, base::UniqueFd* fd, const std::string& pid_path, const DaemonOS& os) {
  const auto until = os.now() + kHolderWait;
  for (;;) {
    const AliveDaemon found = ReadAliveDaemonPID(pid_path, os);
    if (found.alive && found.held && found.pid != os.self_pid()) return {false, found.pid};
    if (fd->ok()) {
      if (const std::optional<pid_t> pid = VerifiedLockPID(fd->get(), os)) return {false, *pid};
    }
    const int e = TakeInstance(lock_path, fd);
    if (e == 0) return {true, 0};
    if (e != EWOULDBLOCK || os.now() >= until) break;
    os.sleep(kClaimPoll);
  }
  return {false, fd->ok() ? InstanceLockPID(fd->get()).value_or(0) : 0};
}

// A live agent other than this process that `pid_path` still names after
// kHolderWait; 0 when there is none (any more).
pid_t RecordedOther(const std::string& pid_path, const DaemonOS& os) {
  const auto until = os.now() + kHolderWait;
  for (;;) {
    const AliveDaemon found = ReadAliveDaemonPID(pid_path, os);
    if (!found.alive || found.pid == os.self_pid()) return 0;
    if (os.now() >= until) return found.pid;
    os.sleep(kClaimPoll);
  }
}

}  // namespace

Result<AgentPIDRecord> AgentPIDRecord::Take(std::string_view path, std::chrono::milliseconds wait, pid_t* running,
                                            const DaemonOS& os) {
  auto target = PIDPathOrDefault(path);
  if (!target.ok()) return target.error();
  const std::string lock_path = InstanceLockPath(*target);
  if (Error err = base::MkdirAll(base::paths::Dir(lock_path), 0700); !err.ok()) return err;
  base::UniqueFd lock;
  const auto deadline = os.now() + wait;
  for (;;) {
    const int e = TakeInstance(lock_path, &lock);
    if (e == 0) break;
    if (e != EWOULDBLOCK) return Error::FromErrno("lock", lock_path, e);
    if (os.now() < deadline) {
      os.sleep(kClaimPoll);
      continue;
    }
    const Holder holder = FindHolder(lock_path, &lock, *target, os);
    if (holder.taken_here) break;
    if (running) *running = holder.pid;
    return Error::New(fmt::format("another agent runs (PID {})", holder.pid), base::ErrKind::kExist);
  }
  // At once, so that a start refused meanwhile can name this agent before
  // agent.pid does.
  const std::string own = fmt::format("{}\n", ::getpid());
  if (::ftruncate(lock.get(), 0) == 0) (void)base::WriteAll(lock.get(), own);  // at offset 0: just opened
  // An agent that keeps no instance lock (an earlier build) but is recorded
  // still runs the device; a daemon that lost the lock to this process and
  // was recorded by its spawner ends in a moment.
  if (const pid_t other = RecordedOther(*target, os); other != 0) {
    ReleaseInstance(lock_path, &lock);
    if (running) *running = other;
    return Error::New(fmt::format("another agent runs (PID {})", other), base::ErrKind::kExist);
  }

  AgentPIDRecord record;
  record.path_ = *target;
  record.instance_path_ = lock_path;
  record.instance_ = std::move(lock);
  auto written = WriteOwnRecord(*target);
  if (!written.ok()) {
    record.record_error_ = written.error();
    return record;
  }
  record.fd_ = std::move(written->fd);
  record.dev_ = written->st.st_dev;
  record.ino_ = written->st.st_ino;
  return record;
}

AgentPIDRecord::AgentPIDRecord(AgentPIDRecord&& o) noexcept { *this = std::move(o); }

AgentPIDRecord& AgentPIDRecord::operator=(AgentPIDRecord&& o) noexcept {
  if (this != &o) {
    Release();
    path_ = std::exchange(o.path_, std::string());
    instance_path_ = std::exchange(o.instance_path_, std::string());
    instance_ = std::move(o.instance_);
    record_error_ = std::exchange(o.record_error_, Error());
    fd_ = std::move(o.fd_);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

AgentPIDRecord::~AgentPIDRecord() { Release(); }

void AgentPIDRecord::Release() {
  if (fd_.ok()) {
    // Deleted while still held, so that no reader finds it unheld first.
    auto now = base::Lstat(path_);
    if (now.ok() && now->st_dev == dev_ && now->st_ino == ino_) ::unlink(path_.c_str());
    HeldRecords::Get().Remove(dev_, ino_);
    fd_.reset();
  }
  // Last: the next agent may take over only once the record is gone.
  ReleaseInstance(instance_path_, &instance_);
}

Error SaveDaemonLaunchState(DaemonLaunchState* state) {
  if (state->started_at.empty()) {
    state->started_at = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(base::Now()));
  }
  auto path = device::DefaultDaemonStatePath();
  if (!path.ok()) return path.error();
  return device::WriteFileAtomic(*path, base::json::Encode(*state, 2), 0600);
}

Result<DaemonLaunchState> LoadDaemonLaunchState() {
  auto path = device::DefaultDaemonStatePath();
  if (!path.ok()) return path.error();
  auto text = base::ReadRegularFile(*path);
  if (!text.ok()) return text.error();
  DaemonLaunchState state;
  if (Error err = base::json::Decode(*text, state, DaemonLaunchState::kJsonTypeName); !err.ok()) return err;
  return state;
}

bool IsBackgroundDaemonProcess(int64_t pid) {
  if (!ValidDaemonPID(pid)) return false;
  auto state = LoadDaemonLaunchState();
  return state.ok() && state->pid == pid;
}

AliveDaemon ReadAliveDaemonPID(std::string_view path, const DaemonOS& os) {
  auto target = PIDPathOrDefault(path);
  if (!target.ok()) return {};
  if (HeldHere(*target)) return {os.self_pid(), true, true};
  auto file = base::OpenRegularFile(*target);
  if (!file.ok()) return {};
  std::string text;
  if (base::ReadAppend(file->fd.get(), &text, 4096) != 0) return {};
  if (const std::optional<pid_t> holder = LockHolder(file->fd.get())) {
    if (const std::optional<pid_t> pid = ValidDaemonPID(*holder)) return {*pid, true, true};
    return {};  // held from another PID namespace: running, but not ours to name
  }
  const std::optional<pid_t> pid = ValidDaemonPID(internal::ParsePIDText(text).value_or(0));
  if (pid && internal::isVerifiedKelvorProcess(*pid, ModTime(file->st), os)) return {*pid, true};
  RemoveIfSame(*target, file->st);
  return {};
}

bool AgentInstanceRunning(std::string_view path) {
  auto target = PIDPathOrDefault(path);
  return target.ok() && ExamineInstanceLock(InstanceLockPath(*target), PosixDaemonOS()).held;
}

Result<pid_t> StopDaemon(std::string_view path, const DaemonOS& os) {
  auto target = PIDPathOrDefault(path);
  if (!target.ok()) return target.error();
  const std::string lock_path = InstanceLockPath(*target);
  pid_t stopped = 0;
  for (int round = 0; round < kStopRounds; ++round) {
    AliveDaemon found = ReadAliveDaemonPID(*target, os);
    // A stale file may name this very process; stopping it would end the
    // command that asked.
    if (found.pid == os.self_pid()) found = {};
    if (!found.alive) {
      // An agent that holds the instance lock but is not (yet) recorded.
      const InstanceHolder holder = ExamineInstanceLock(lock_path, os);
      if (holder.pid) {
        found = {*holder.pid, true, false};
      } else if (stopped != 0 && !holder.held) {
        break;
      } else if (stopped == 0) {
        RemoveUnlessHeld(*target);
        return Error::New(std::string(kNoDaemonText), base::ErrKind::kNotExist);
      } else {
        return Error::New("an agent of this device directory still runs");
      }
    }
    if (int e = os.kill(found.pid, SIGKILL); e != 0) {
      return Error::Wrap(fmt::format("kill process {}", found.pid), Error::Errno("kill", e));
    }
    const auto killed_at = os.now();
    const auto still_there = [&] {
      const AliveDaemon now = ReadAliveDaemonPID(*target, os);
      if (now.alive && now.pid == found.pid) return true;
      const InstanceHolder holder = ExamineInstanceLock(lock_path, os);
      return holder.pid == found.pid;
    };
    bool gone = false;
    while (!(gone = !still_there()) && os.now() - killed_at < kStopWait) os.sleep(kStopPoll);
    // A process that outlived the kill keeps its record: it still runs.
    if (!gone) {
      return Error::New(fmt::format("agent (PID {}) still runs {}s after it was killed", found.pid,
                                    std::chrono::duration_cast<std::chrono::seconds>(kStopWait).count()));
    }
    RemoveUnlessHeld(*target);
    stopped = found.pid;
    if (!ExamineInstanceLock(lock_path, os).held) return stopped;
  }
  const InstanceHolder holder = ExamineInstanceLock(lock_path, os);
  if (!holder.held) return stopped;
  return Error::New(fmt::format("an agent of this device directory still runs (PID {})", holder.pid.value_or(0)));
}

}  // namespace kelvor::remoteagent::ops
