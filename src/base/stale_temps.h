// The temporary files that an atomic write leaves behind when its process is
// killed between creating the file and renaming it: recognising them by name
// and sweeping the stale ones, so that crashes do not pile them up beside
// the files they were meant to replace. A sweep removes only what is surely
// such a leftover and surely abandoned; everything else stays. Safe for
// concurrent use; sweeps of one directory by several processes only race to
// remove the same files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelvor::base {

// How long a temporary file must have gone untouched before a sweep counts
// it as abandoned. A writer still at work touches its file with every write,
// and a write takes seconds, so this leaves a concurrent writer well alone.
inline constexpr std::chrono::seconds kStaleTempAge = std::chrono::minutes(5);

// Whether `name` is `prefix` followed by one or more decimal digits: the
// form of the temporary names that WriteFileAtomic draws.
bool IsTempName(std::string_view name, std::string_view prefix);

// Removes from directory `dir` each entry whose name IsTempName(prefix) and
// that is a regular file with a single link, owned by this process's
// effective user, last modified at least `min_age` ago (a time in the future
// is not old). Links are never followed, and links, directories and other
// files are never removed. Best effort: a directory that cannot be opened or
// read, and an entry that cannot be removed, are passed over. Returns the
// number of files removed.
int RemoveStaleTemps(const std::string& dir, std::string_view prefix, std::chrono::seconds min_age = kStaleTempAge);
// The same in the directory open for reading as `dir_fd`.
int RemoveStaleTempsAt(int dir_fd, std::string_view prefix, std::chrono::seconds min_age = kStaleTempAge);

}  // namespace kelvor::base
