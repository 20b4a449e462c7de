// The quick check that runs after a tool has produced a file's new content:
// leftover merge-conflict markers (in source and data files) and syntax
// errors in Go source and JSON. It never blocks a write: its findings are
// one-line diagnostics that the tools append to their success text as a
// warning block. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvor::localtools::edit {

// Content above this size is not examined.
inline constexpr size_t kSyntaxCheckLimitBytes = 2u << 20;

// The diagnostics for `content` about to be saved at `path`, in the order
// found; none for empty or oversized content or for mode "append".
std::vector<std::string> quickSyntaxCheck(std::string_view path, std::string_view content, std::string_view mode);

// The 1-based line of the first conflict start marker when the content holds
// a complete conflict (start, separator, end marker), else 0.
int detectMergeConflictMarkerLine(std::string_view content);

// "\n[SYNTAX WARNING] File saved (checkpoint=<id>), but post-write check
// reported:" with one "  - " line per diagnostic and the advice line; the
// empty text for no diagnostics. The checkpoint part is left out for an
// empty id.
std::string formatSyntaxWarningBlock(const std::vector<std::string>& diagnostics, std::string_view checkpoint_id);

}  // namespace kelvor::localtools::edit
