#include "remoteagent/device/lockfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/eintr.h"
#include "base/file.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/procfs.h"

namespace kelvor::remoteagent::device {

namespace {

using base::Error;
using base::Result;
using std::chrono::milliseconds;

// How far ahead of the clock a lock file's time may lie and still count as
// now: file times are taken from a coarser clock.
constexpr std::chrono::seconds kFutureSlack{1};

// What a lock file holds: who took it and when. The pid tells whether a
// holder that keeps no flock still runs; the time is informational.
struct lockMetadata {
  int64_t pid = 0;
  int64_t created_at = 0;  // Unix milliseconds

  template <class V>
  void JsonFields(V& v) {
    v.Field("pid", pid);
    v.Field("created_at", created_at);
  }
};

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameFile(const struct stat& st, dev_t dev, ino_t ino, const timespec& mtime) {
  return st.st_dev == dev && st.st_ino == ino && SameTime(st.st_mtim, mtime);
}

base::SysTime ModTime(const struct stat& st) {
  return base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

bool OlderThan(const struct stat& st, const internal::LockTiming& timing) {
  return timing.now() - ModTime(st) > timing.stale_after;
}

// Lock files are a few dozen bytes; anything longer records nobody.
constexpr size_t kMetadataLimit = 4096;

// What a waiter finds at the lock file's name.
enum class Found { kGone, kLive, kStale };

struct Examined {
  Found found = Found::kLive;
  struct stat st {};
  bool have_status = false;
};

// Whether process `pid` runs (a zombie has ended: its descriptors, and with
// them any flock, are gone).
bool ProcessRuns(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  auto st = base::ReadProcStat(pid);
  return !st.ok() || st->state != 'Z';
}

// Whether some process holds an flock on the file open at `fd`: none when
// the test could not be made.
std::optional<bool> FlockHeld(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    (void)::flock(fd, LOCK_UN);  // fails only for a bad descriptor, which the probe above ruled out
    return false;
  }
  if (errno == EWOULDBLOCK) return true;
  return std::nullopt;
}

// The pid the lock file at `fd` records; 0 when it records none.
pid_t RecordedPID(int fd) {
  std::string text(kMetadataLimit + 1, '\0');
  const ssize_t n = base::PreadRetry(fd, text.data(), text.size(), 0);
  if (n <= 0 || static_cast<size_t>(n) > kMetadataLimit) return 0;
  text.resize(static_cast<size_t>(n));
  lockMetadata meta;
  if (!base::json::Decode(text, meta, "lockMetadata").ok()) return 0;
  if (meta.pid <= 0 || meta.pid > 2147483647) return 0;
  return static_cast<pid_t>(meta.pid);
}

// A lock file no older than stale_after, judged by its holder (see the
// header).
Found ByHolder(int fd, const struct stat& st, const internal::LockTiming& timing) {
  const std::optional<bool> held = FlockHeld(fd);
  if (held.value_or(false)) return Found::kLive;
  if (const pid_t pid = RecordedPID(fd); pid != 0) {
    // Every holder of this process keeps the flock where there is one:
    // without it, the holder is gone.
    if (held.has_value() && pid == ::getpid()) return Found::kStale;
    return ProcessRuns(pid) ? Found::kLive : Found::kStale;
  }
  // Nobody to ask: a file taken a moment ago is still being written, one
  // dated ahead of the clock has no holder to wait for.
  return ModTime(st) > timing.now() + kFutureSlack ? Found::kStale : Found::kLive;
}

Examined Examine(const std::string& lock_path, const internal::LockTiming& timing) {
  Examined e;
  base::UniqueFd fd(base::OpenRetry(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok() && errno == ENOENT) {
    e.found = Found::kGone;
    return e;
  }
  // The file judged is the one opened: a replacement meanwhile is not removed.
  const int status = fd.ok() ? ::fstat(fd.get(), &e.st) : ::lstat(lock_path.c_str(), &e.st);
  if (status != 0) {
    e.found = errno == ENOENT ? Found::kGone : Found::kStale;
    return e;
  }
  e.have_status = true;
  if (OlderThan(e.st, timing)) {
    e.found = Found::kStale;
  } else if (!fd.ok() || !S_ISREG(e.st.st_mode)) {
    e.found = Found::kLive;  // no holder to ask: the age decides
  } else {
    e.found = ByHolder(fd.get(), e.st, timing);
  }
  return e;
}

// Removes the stale lock file only if it is still the one judged stale;
// true when the name is free to try again (removed, or already gone).
bool BreakStale(const std::string& lock_path, const Examined& e) {
  if (!e.have_status) return false;  // unknown file: never removed blind
  struct stat now {};
  if (::lstat(lock_path.c_str(), &now) != 0) return errno == ENOENT;
  if (!SameFile(now, e.st.st_dev, e.st.st_ino, e.st.st_mtim)) return true;  // replaced: look again
  return ::unlink(lock_path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

struct LockAccess {
  static FileLock Make(std::string path, base::UniqueFd fd, const struct stat& st) {
    FileLock lock;
    lock.path_ = std::move(path);
    lock.fd_ = fd.release();
    lock.dev_ = st.st_dev;
    lock.ino_ = st.st_ino;
    lock.mtime_ = st.st_mtim;
    return lock;
  }
};

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Nobody is told: a lock file left behind turns stale and is broken.
    (void)Release();
    path_ = std::exchange(o.path_, std::string());
    fd_ = std::exchange(o.fd_, -1);
    dev_ = o.dev_;
    ino_ = o.ino_;
    mtime_ = o.mtime_;
  }
  return *this;
}

Error FileLock::Release() {
  if (path_.empty()) return Error();
  const std::string path = std::exchange(path_, std::string());
  // Closed after the removal: a waiter never finds the file without its flock
  // while it still names this holder.
  base::UniqueFd held(std::exchange(fd_, -1));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno("remove", path, errno);
  if (!SameFile(st, dev_, ino_, mtime_)) return Error();  // taken over by another holder
  if (::unlink(path.c_str()) != 0) return Error::FromErrno("remove", path, errno);
  return Error();
}

namespace internal {

bool isLockStale(const std::string& lock_path, const LockTiming& timing) {
  return Examine(lock_path, timing).found == Found::kStale;
}

Result<FileLock> AcquireFileLock(const std::string& path, milliseconds wait, const LockTiming& timing,
                                 const env::Env& env) {
  if (Error err = base::MkdirAll(base::paths::Dir(path), 0700); !err.ok()) return err;
  const std::string lock_path = path + ".lock";
  const auto deadline = env.Now() + wait;
  for (;;) {
    int fd = -1;
    const int e = base::PosixWriteFs().CreateExclusive(lock_path, 0600, &fd);
    if (e == 0) {
      base::UniqueFd owned(fd);
      // Before the pid is written, so that a file naming this process has its
      // flock while held; a waiter's test of it lasts a moment. On a file
      // system without flock the pid and the age are left to judge by.
      (void)base::RetryOnEintr([fd] { return ::flock(fd, LOCK_EX); });
      lockMetadata meta{::getpid(), base::Now().time_since_epoch().count() / 1000000};
      base::WriteAll(fd, base::json::Encode(meta));
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int fe = errno;
        ::unlink(lock_path.c_str());
        return Error::Wrap(fmt::format("acquire lock {}", lock_path), Error::FromErrno("stat", lock_path, fe));
      }
      return LockAccess::Make(lock_path, std::move(owned), st);
    }
    if (e != EEXIST) {
      return Error::Wrap(fmt::format("acquire lock {}", lock_path), Error::FromErrno("open", lock_path, e));
    }

    const Examined found = Examine(lock_path, timing);
    if (found.found == Found::kGone) continue;
    if (found.found == Found::kStale && BreakStale(lock_path, found)) continue;

    const auto now = env.Now();
    if (now >= deadline) {
      return Error::New(fmt::format("timed out waiting for cross-process lock {}", lock_path));
    }
    // The background context never ends the sleep early.
    (void)env.Sleep(base::Context::Background(), std::min<base::Clock::duration>(timing.poll, deadline - now));
  }
}

}  // namespace internal

Result<FileLock> AcquireFileLock(const std::string& path, milliseconds wait) {
  return internal::AcquireFileLock(path, wait, internal::LockTiming{});
}

Result<FileLock> AcquireFileLock(const env::Env& env, const std::string& path, milliseconds wait) {
  return internal::AcquireFileLock(path, wait, internal::LockTiming{}, env);
}

}  // namespace kelvor::remoteagent::device
