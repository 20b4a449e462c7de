// Version text of a build and comparison of versions, used by the version
// line, the agent's update notice, self-update and the diagnostics report.
// Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::protocol {

// The display text of a version and commit: "0.2.0+abc1234". The version is
// trimmed and loses one leading "v"; build metadata after a "+" in the version
// is cut off and serves as the commit when none is given. A commit that is
// empty or "dev" gives the version alone.
std::string FormatVersionWithCommit(std::string_view version, std::string_view commit);

// FormatVersionWithCommit of this build's own version and commit.
std::string FullVersion();

// -1 when version a is older than b, 1 when newer, 0 when equal. Only major,
// minor and patch count ("v1.2" equals "1.2.0"; "-rc1" and "+meta" are
// ignored); a missing or non-numeric part counts as 0.
int CompareSemver(std::string_view a, std::string_view b);

// Whether the remote build is newer than the local one: a newer version, or
// the same version built from another commit. A blank remote version, or a
// remote commit that is empty or "dev", is never newer; when only the local
// commit is unknown (empty or "dev"), the answer is `unknown_local_commit`.
// Commits where one begins with the other (a short and a long form) are equal.
bool IsRemoteBuildNewer(std::string_view local_version, std::string_view local_commit, std::string_view remote_version,
                        std::string_view remote_commit, bool unknown_local_commit);

}  // namespace kelvor::protocol
