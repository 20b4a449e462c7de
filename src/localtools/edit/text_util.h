// Text helpers shared by the file change tools: logical line counts, the
// expected_sha256 hash guard rule and Go's %v of a list of numbers. White
// space is base::IsSpace's Unicode set throughout: a line is blank when
// base::IsBlank says so. Pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::localtools::edit {

// The guard value as compared: trimmed of surrounding white space and
// lower-cased. Empty means no guard.
std::string normalizeHashGuard(std::string_view value);

// Whether a normalised, non-empty guard matches the 64-digit lower-case hex
// digest: at least 8 characters and a prefix of it. A value of 1 to 7
// characters, a longer one than 64, or one with a non-hex character never
// matches.
bool hashGuardMatches(std::string_view guard, std::string_view full_hex);

// Go's %v of a list of ints: "[1 2 3]", "[]" when empty.
std::string formatIntList(const std::vector<int>& values);
std::string formatStringList(const std::vector<std::string>& values);

}  // namespace kelvor::localtools::edit
