/*
 * Replaces a file by writing to a uniquely named temporary beside it: the data is written in full,
 * flushed, and the file closed, then renamed over the target, and the directory is flushed after.
 * Any failure before the rename closes and removes the temporary, so the target stays as it was.
 */
#include "localtools/guard/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"
#include "base/file.h"

namespace kelvor::localtools::guard {

using base::Error;

namespace {

Error writeAll(int fd, std::string_view data, const std::string& name) {
  // Short writes resume where they stopped, and calls interrupted by a signal are retried.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  std::string target(path);
  // A NUL would cut the path at the system call, so it is refused with the same error open gives
  // for a bad argument.
  if (target.find('\0') != std::string::npos) return Error::FromErrno("open", target, EINVAL);
  std::string tmp = target + ".tmp-XXXXXX";
  // mkostemp opens with O_CREAT|O_EXCL and mode 0600.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", tmp, errno);

  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The fchmod is skipped when the requested mode already matches the 0600 that mkostemp creates
  // with.
  if (mode != 0600 && ::fchmod(fd, mode) != 0) return fail(Error::FromErrno("chmod", tmp, errno));
  if (Error err = writeAll(fd, data, tmp)) return fail(err);
  if (::fsync(fd) != 0) return fail(Error::FromErrno("sync", tmp, errno));
  int rc = ::close(fd);
  // Marked closed before rc is checked, so fail does not close the descriptor a second time.
  fd = -1;
  if (rc != 0) return fail(Error::FromErrno("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(Error::FromErrno("rename", tmp + " " + target, errno));
  }
  base::SyncDir(base::paths::Dir(target));
  return Error();
}

}  // namespace kelvor::localtools::guard
