// Line splitting that defines the lines the reading and editing tools count
// and number. Pure function, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvor::localtools::guard {

// The lines of `text`: none for the empty text; otherwise one final LF is
// dropped and the rest split on LF. CR characters are kept (callers that
// need it normalise CRLF first), so "a\r\n" is the one line "a\r".
std::vector<std::string> splitLogicalLines(std::string_view text);

// `text` with every CRLF pair turned into LF; lone CR bytes are kept.
std::string crlfToLF(std::string_view text);

}  // namespace kelvor::localtools::guard
