// Small file-system helpers shared by every subsystem: whole-file reads that
// never block on a FIFO or a device, os.MkdirAll, and the directory flush
// that makes a rename durable. Errors read as Go's ("open /p: no such file
// or directory") and keep their kind. Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace kelvor::base {

// The whole content of a regular file, opened close-on-exec and without
// blocking. A directory fails with "read /p: is a directory", anything else
// that is not a regular file with "read /p: not a regular file".
Result<std::string> ReadRegularFile(const std::string& path);

// os.MkdirAll: creates dir and its missing parents with mode; an existing
// directory is no error, an existing non-directory is "mkdir /p: not a
// directory".
Error MkdirAll(const std::string& dir, mode_t mode);

// Flushes a directory so that a rename inside it survives a crash. Best
// effort: callers have already put the new content in place.
void SyncDir(const std::string& dir);

}  // namespace kelvor::base
