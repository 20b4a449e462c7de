// Cross-process lock files for the device files: the protected file's name
// with ".lock" appended, created exclusively (0600) and holding the holder's
// pid and the time it was taken as compact JSON. Waiters poll every 25 ms; a
// lock file whose modification time is more than 30 s old is stale and is
// broken at once, since every holder keeps its lock for one small
// read-modify-write.
//
// A holder also keeps an flock on its lock file for as long as it holds it,
// which the kernel ends when the holder's process ends, however it ends. A
// younger lock file is then judged by its holder, not by the clock: it is
// stale at once when no process holds that flock and the pid it records is
// gone (or is this process, whose holders all keep the flock), and live
// while either holds, even when its modification time lies in the future
// after a clock step. A lock file without flock whose recorded process
// runs (one written by a taker that keeps none) goes by its age; one that
// records no process is live only while its time is not in the future.
//
// A lock file is removed, by its release or as stale, only while it is still
// the file that was created or judged (same device, inode and modification
// time): a lock that another holder has taken meanwhile stays. What remains
// is the short step between that check and the removal, which POSIX offers
// no way to close.
//
// Within one process callers add their own mutex: two holders in one process
// are excluded only by the file, like two processes. A FileLock has one
// owner; the functions are safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/gofmt.h"
#include "env/env.h"

namespace kelvor::remoteagent::device {

// The longest waits of the lock users.
inline constexpr std::chrono::milliseconds kSessionLockWait{10000};
inline constexpr std::chrono::milliseconds kRotatedTokenLockWait{1500};
inline constexpr std::chrono::milliseconds kIdentityLockWait{10000};

// A held lock. Released by Release or, at the latest, by the destructor.
class FileLock {
 public:
  FileLock() = default;  // holds nothing
  FileLock(FileLock&& o) noexcept { *this = std::move(o); }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { (void)Release(); }  // a file left behind turns stale

  // Removes the lock file the first time, when it is still this lock's file,
  // and returns that removal's error ("remove /p.lock: ..."); a lock file
  // that another holder has replaced is left and gives no error. Later
  // calls do nothing and return no error.
  base::Error Release();

  // The lock file's path; "" when nothing is held.
  const std::string& path() const { return path_; }

 private:
  friend struct LockAccess;
  std::string path_;
  int fd_ = -1;  // the lock file, open and flocked while held
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  timespec mtime_{};
};

// Takes the lock of `path` (the file "<path>.lock"), creating its directory
// (0700) first; a failure there is returned unchanged. Waits up to `wait`
// for a live holder: "timed out waiting for cross-process lock <path>.lock".
// Other failures to create the lock file: "acquire lock <path>.lock: ...".
base::Result<FileLock> AcquireFileLock(const std::string& path, std::chrono::milliseconds wait);
// The same, with `wait` and the polls measured on `env`'s clock.
base::Result<FileLock> AcquireFileLock(const env::Env& env, const std::string& path, std::chrono::milliseconds wait);

namespace internal {

// The fixed intervals of the protocol, shortened by tests.
struct LockTiming {
  std::chrono::milliseconds poll{25};
  std::chrono::milliseconds stale_after{30000};
  // The wall clock that lock files' modification times are compared with.
  std::function<base::SysTime()> now = base::Now;
};

base::Result<FileLock> AcquireFileLock(const std::string& path, std::chrono::milliseconds wait,
                                       const LockTiming& timing, const env::Env& env = env::Default());

// Whether the lock file at `lock_path` is stale: its status cannot be read
// (for a reason other than its absence), it was modified more than
// `stale_after` ago, or its holder is gone (see the top).
bool isLockStale(const std::string& lock_path, const LockTiming& timing = {});

}  // namespace internal

}  // namespace kelvor::remoteagent::device
