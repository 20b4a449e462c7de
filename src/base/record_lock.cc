/*
 * Takes and asks about fcntl write locks that span a whole file; both calls build the same
 * request, so the query reports exactly what taking the lock would run into.
 */
#include "base/record_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "base/eintr.h"

namespace kelvor::base {

namespace {

struct flock WholeFile(short type) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // to the end, however long the file grows
  return lk;
}

}  // namespace

int LockWholeFile(int fd) {
  // F_SETLK, not F_SETLKW: the call fails at once rather than waiting for another holder.
  struct flock lk = WholeFile(F_WRLCK);
  return RetryOnEintr([&] { return ::fcntl(fd, F_SETLK, &lk); }) == 0 ? 0 : errno;
}

Result<std::optional<pid_t>> WholeFileLockHolder(int fd) {
  struct flock lk = WholeFile(F_WRLCK);
  if (RetryOnEintr([&] { return ::fcntl(fd, F_GETLK, &lk); }) != 0) return Error::Errno("fcntl F_GETLK", errno);
  // F_GETLK rewrites `lk`: its type becomes F_UNLCK when nothing conflicts, and otherwise l_pid
  // names the holder.
  if (lk.l_type == F_UNLCK) return std::optional<pid_t>();
  return std::optional<pid_t>(lk.l_pid);
}

}  // namespace kelvor::base
