// Content digests in the form every tool reports: lower-case hexadecimal
// SHA-256, in full or as its first 16 digits. Pure functions, safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::localtools::guard {

// The SHA-256 digest of `data` as 64 lower-case hexadecimal characters.
std::string sha256FullHex(std::string_view data);

// The first 16 characters of sha256FullHex: the digest shown in tool reports.
std::string sha256ShortHex(std::string_view data);

}  // namespace kelvor::localtools::guard
