#include "localtools/edit/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace kelvor::localtools::edit {

using base::Error;
using base::Result;

Result<FileInfo> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat", path, errno);
  FileInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.perm = st.st_mode & 0777;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  return info;
}

Result<std::string> readRegularFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; the type check below then
  // refuses it before any read.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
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

}  // namespace kelvor::localtools::edit
