// Crash- and race-safe replacement of a small file: the bytes go to a fresh
// temporary file beside the target (unique name, created exclusively), are
// flushed to disk and renamed over the target, and the directory entry is
// flushed too. Readers and concurrent writers, in this process or another,
// see either the old or a new complete file, never a torn one; the last
// rename wins. Safe for concurrent use.
#pragma once

#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace kelvor::localtools::guard {

// Writes `data` to `path` atomically with permission bits `mode`. On failure
// the target is unchanged and no temporary file is left behind. Errors read
// as Go's: "open /d/config.json.tmp-XXXXXX: permission denied",
// "rename /d/x.tmp-1 /d/x: ...".
base::Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode);

}  // namespace kelvor::localtools::guard
