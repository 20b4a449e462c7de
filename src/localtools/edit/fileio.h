// The file status as the file change tools use it (whole-file reads are
// base::ReadRegularFile). Errors read as Go's ("stat /p: no such file or
// directory") and keep their kind. Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "localtools/guard/sandbox.h"

namespace kelvor::localtools::edit {

struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  uint64_t size = 0;
  uint32_t perm = 0;  // the 9 permission bits
  dev_t dev = 0;
  ino_t ino = 0;
};

// The status of `path`, following links ("stat /p: ...").
base::Result<FileInfo> StatPath(const std::string& path);
// The same for the file that the sandbox checked.
base::Result<FileInfo> StatChecked(const guard::CheckedPath& checked);

}  // namespace kelvor::localtools::edit
