// A small unified diff of two line lists, as the checkpoint diff shows it:
// the two file names, then one hunk covering everything from the first to
// the last changed line with a few lines of context on either side. Pure
// function, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvor::localtools::edit {

// Above this many cells (changed old lines times changed new lines) the
// changed middle is shown as all removals followed by all additions instead
// of a line-by-line alignment.
inline constexpr size_t kMaxDiffTableCells = 400000;

// "--- <old>\n+++ <new>\n", one "@@ -s,n +s,m @@" header and the lines, each
// marked ' ', '-' or '+' and ended by LF. Common leading and trailing lines
// are cut off before the middle is aligned by its longest common
// subsequence; where a removal and an addition tie, the addition comes
// first. There is always exactly one hunk and no marker for a missing final
// line feed.
std::string renderSimpleUnifiedDiff(std::string_view old_name, std::string_view new_name,
                                    const std::vector<std::string>& old_lines, int context,
                                    const std::vector<std::string>& new_lines);

}  // namespace kelvor::localtools::edit
