// The start-up clean-up after a self-update. Where the update has to move
// the running executable aside (Windows cannot rename over a running
// program), the backup "<executable>.old" is removed at the next start of
// any command. On Linux the update renames the new file over the running
// one and makes no backup, so a file of that name beside the program is not
// ours and is left alone.
//
// Call cleanupOldUpdatedExecutable() first thing in main, before the
// command word is dispatched. Safe from any thread; errors are ignored.
#pragma once

#include <string>

#include "protocol/buildinfo.h"

namespace kelvor::cmd {

// Whether this platform's self-update moves the running executable aside.
inline constexpr bool kUpdateMovesExecutableAside = protocol::kBuildOS == "windows";

// Removes the backup a self-update of this platform leaves behind, if any.
void cleanupOldUpdatedExecutable();

namespace internal {

// The clean-up for the executable at `exe` (links resolved when that
// works) on a platform whose update does, or does not, make the backup.
void cleanupOldUpdatedExecutable(const std::string& exe, bool moves_aside);

}  // namespace internal

}  // namespace kelvor::cmd
