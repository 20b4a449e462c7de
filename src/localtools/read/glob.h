// Shell-style matching of a slash-separated pattern against a slash-separated
// text, as gitignore rules and searches use it: "*" matches any run of
// characters other than "/", "?" one character other than "/", "[...]" a
// character class ("^" negates, "a-z" ranges) and a backslash quotes the next
// character. Pure function, safe for concurrent use.
#pragma once

#include <string_view>

namespace kelvor::localtools::read {

// Whether `pattern` matches all of `text`. A malformed pattern (an unclosed
// class, a trailing backslash, an empty range end) matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace kelvor::localtools::read
