// The report an edit_block caller gets when an edit cannot be placed: a
// header naming the edit, the file, its line count and digest, then the
// reason, then a numbered excerpt around the file line that looks most like
// the quoted block, so that the next call can be corrected without another
// read. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvor::localtools::edit {

// The report for edit number `edit_index` of `path`. `text` is the file with
// CRLF already turned into LF; `needle` the edit's old text; `reason` the
// matcher's error text.
std::string formatEditFailureContext(std::string_view text, std::string_view needle, std::string_view path,
                                     std::string_view short_digest, int edit_index, std::string_view reason);

// The 0-based index of the file line most like a line of the needle, or -1.
int findBestAnchorLine(const std::vector<std::string>& file_lines, std::string_view needle);

// The share (0 to 1) of b's white-space separated tokens found among a's.
double tokenOverlap(std::string_view a, std::string_view b);

}  // namespace kelvor::localtools::edit
