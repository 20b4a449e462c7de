/*
 * Converts a stat record, taken from the sandbox's checked file or from a plain path, into the
 * FileInfo the edit tools use; stat errors pass through unchanged.
 */
#include "localtools/edit/fileio.h"

#include <sys/stat.h>

#include "base/file.h"

namespace kelvor::localtools::edit {

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  // Only the owner, group and other rwx bits are kept; the type and setuid, setgid and sticky bits
  // drop.
  info.perm = st.st_mode & 0777;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  return info;
}

}  // namespace

base::Result<FileInfo> StatChecked(const guard::CheckedPath& checked) {
  base::Result<struct stat> st = checked.Stat();
  if (!st.ok()) return st.error();
  return infoOf(*st);
}

base::Result<FileInfo> StatPath(const std::string& path) {
  base::Result<struct stat> st = base::Stat(path);
  if (!st.ok()) return st.error();
  return infoOf(*st);
}

}  // namespace kelvor::localtools::edit
