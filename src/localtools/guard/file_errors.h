// File-access errors as the tools report them: a missing file becomes an
// "[ERR_FILE_NOT_FOUND]" message that lists the most similarly named entries
// of its directory, so that an assistant can correct a mistyped name. Safe
// for concurrent use (reads the parent directory, nothing else).
#pragma once

#include <string_view>

#include "base/error.h"

namespace kelvor::localtools::guard {

// Every temporary file of the file tools' atomic write begins with this
// name; listings, searches and these suggestions pass such entries over.
inline constexpr std::string_view kAtomicTempPrefix = ".kelvor-tmp-";

// No error for no error. A does-not-exist error becomes a new error (not
// wrapping `err`) naming the operation, the path and the similar entries of
// the parent directory, at most 12 of the first 200; any other error is
// wrapped as "<operation>: <err>" and keeps its kind.
base::Error wrapFileAccessError(std::string_view operation, std::string_view path, const base::Error& err);

}  // namespace kelvor::localtools::guard
