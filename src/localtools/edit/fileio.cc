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

}  // namespace kelvor::localtools::edit
