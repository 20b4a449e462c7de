/*
 * Wraps POSIX calls, turning each failure into an Error that carries the saved errno.
 * ReadRegularFile checks the type of the opened descriptor with fstat before reading, and closes
 * the descriptor on every return path. MkdirAll recurses up through paths::Dir and creates the
 * directories on the way back down.
 */
#include "base/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/paths.h"

namespace kelvor::base {

Result<std::string> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; the type check below then
  // refuses it before any read.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return Error::FromErrno("stat", path, e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error::FromErrno("read", path, EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New(fmt::format("read {}: not a regular file", path));
  }
  std::string data;
  // st_size only sizes the buffer; the loop still reads to end of file.
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::FromErrno("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir", dir, ENOTDIR);
  }
  std::string parent = paths::Dir(dir);
  // Recursion stops once Dir returns the path unchanged.
  if (parent != dir) {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Lost a race with another creator, or "." / "..": fine when it is a directory now.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir", dir, e);
  }
  return Error();
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures to open or to fsync are ignored.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace kelvor::base
