// Line splitting and counting that define the lines the reading and editing
// tools count and number. Pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::localtools::guard {

// The lines of `text`: none for the empty text; otherwise one final LF is
// dropped and the rest split on LF. CR characters are kept (callers that
// need it normalise CRLF first), so "a\r\n" is the one line "a\r".
std::vector<std::string> splitLogicalLines(std::string_view text);

// The number of LF bytes, plus one when the data is not empty and does not
// end with LF; 0 for empty data (the number of splitLogicalLines).
int64_t countLogicalLinesBytes(std::string_view data);

// `text` with every CRLF pair turned into LF; lone CR bytes are kept.
std::string crlfToLF(std::string_view text);

}  // namespace kelvor::localtools::guard
