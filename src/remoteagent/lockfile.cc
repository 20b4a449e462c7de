/*
 * Cross-process locks built from a "<path>.lock" file created exclusively, holding this process's
 * PID and creation time. A waiter polls until the env clock's deadline; a lock file whose
 * modification time is older than stale_after is removed and creation retried. Removal, by a
 * waiter or by FileLock::Release, happens only while the name still has the device, inode and
 * modification time that were seen, so a lock someone else has since taken is left alone.
 */
#include "remoteagent/lockfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/paths.h"

namespace kelvor::remoteagent {

namespace {

using base::Error;
using base::Result;
using std::chrono::milliseconds;

// What a lock file holds; informational only, staleness goes by its
// modification time.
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

// The modification time is compared too, so a lock file recreated on a reused inode counts as a
// different file.
bool SameFile(const struct stat& st, dev_t dev, ino_t ino, const timespec& mtime) {
  return st.st_dev == dev && st.st_ino == ino && SameTime(st.st_mtim, mtime);
}

base::SysTime ModTime(const struct stat& st) {
  return base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// For example, a file modified 10s ago with stale_after of 5s is stale, while one modified 3s ago
// is live.
bool OlderThan(const struct stat& st, const internal::LockTiming& timing) {
  return timing.now() - ModTime(st) > timing.stale_after;
}

// What a waiter finds at the lock file's name.
enum class Found { kGone, kLive, kStale };

struct Examined {
  Found found = Found::kLive;
  struct stat st {};
  bool have_status = false;
};

Examined Examine(const std::string& lock_path, const internal::LockTiming& timing) {
  Examined e;
  if (::lstat(lock_path.c_str(), &e.st) != 0) {
    // Any lstat failure other than ENOENT counts as stale, but have_status stays false, so
    // BreakStale refuses to remove it and the waiter keeps polling.
    e.found = errno == ENOENT ? Found::kGone : Found::kStale;
    return e;
  }
  e.have_status = true;
  e.found = OlderThan(e.st, timing) ? Found::kStale : Found::kLive;
  return e;
}

// Removes the stale lock file only if it is still the one judged stale;
// true when the name is free to try again (removed, or already gone).
bool BreakStale(const std::string& lock_path, const Examined& e) {
  if (!e.have_status) return false;  // unknown file: never removed blind
  struct stat now {};
  if (::lstat(lock_path.c_str(), &now) != 0) return errno == ENOENT;
  // Another waiter removed and recreated the lock meanwhile; nothing is removed and the caller
  // retries creation.
  if (!SameFile(now, e.st.st_dev, e.st.st_ino, e.st.st_mtim)) return true;  // replaced: look again
  return ::unlink(lock_path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

struct LockAccess {
  static FileLock Make(std::string path, const struct stat& st) {
    FileLock lock;
    lock.path_ = std::move(path);
    lock.dev_ = st.st_dev;
    lock.ino_ = st.st_ino;
    lock.mtime_ = st.st_mtim;
    return lock;
  }
};

// Any lock this object already holds is released before the other's is taken, and the source is
// left empty so its destructor releases nothing.
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Nobody is told: a lock file left behind turns stale and is broken.
    (void)Release();
    path_ = std::exchange(o.path_, std::string());
    dev_ = o.dev_;
    ino_ = o.ino_;
    mtime_ = o.mtime_;
  }
  return *this;
}

Error FileLock::Release() {
  if (path_.empty()) return Error();
  const std::string path = std::exchange(path_, std::string());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno("remove", path, errno);
  // A lock file that was broken as stale and recreated by another holder is not removed, and this
  // is not reported as an error.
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
    // CreateExclusive returns 0 or an errno value; EEXIST means the lock is held.
    const int e = base::PosixWriteFs().CreateExclusive(lock_path, 0600, &fd);
    if (e == 0) {
      base::UniqueFd owned(fd);
      lockMetadata meta{::getpid(), base::Now().time_since_epoch().count() / 1000000};
      // The write's result is ignored, since the content is informational only.
      base::WriteAll(fd, base::json::Encode(meta));
      struct stat st {};
      // The just-created lock file is removed, so that a failed acquisition leaves no lock behind.
      if (::fstat(fd, &st) != 0) {
        const int fe = errno;
        ::unlink(lock_path.c_str());
        return Error::Wrap(fmt::format("acquire lock {}", lock_path), Error::FromErrno("stat", lock_path, fe));
      }
      // The identity is taken after the write, so Release compares against the modification time
      // the file actually has.
      return LockAccess::Make(lock_path, st);
    }
    if (e != EEXIST) {
      return Error::Wrap(fmt::format("acquire lock {}", lock_path), Error::FromErrno("open", lock_path, e));
    }

    const Examined found = Examine(lock_path, timing);
    // A lock released between the failed creation and the lstat is retried at once, without
    // sleeping.
    if (found.found == Found::kGone) continue;
    if (found.found == Found::kStale && BreakStale(lock_path, found)) continue;

    const auto now = env.Now();
    if (now >= deadline) {
      return Error::New(fmt::format("timed out waiting for cross-process lock {}", lock_path));
    }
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

}  // namespace kelvor::remoteagent
