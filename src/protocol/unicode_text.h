// Case folding as Go's strings package does it, for the rules of this
// folder: case mapping good enough to compare against ASCII words (white
// space and UTF-8 are base's, in base/text.h and base/utf8.h). Pure
// functions, safe for concurrent use. Internal to the protocol folder.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::protocol::text {

// strings.ToLower. ASCII, Latin-1, basic Greek and Cyrillic letters are
// mapped, as are the two signs whose lower case is ASCII-like (KELVIN SIGN to
// 'k', ANGSTROM SIGN to U+00E5) and U+0130 to 'i'. Other letters are kept.
// In text that is not plain ASCII, invalid UTF-8 becomes U+FFFD, as in Go.
std::string ToLower(std::string_view s);

// strings.ToUpper as far as it can produce ASCII: ASCII letters, plus the
// dotless i (U+0131) to 'I' and the long s (U+017F) to 'S'. Other characters
// are kept, so a comparison against an ASCII word gives Go's answer.
std::string ToUpperAsciiFold(std::string_view s);

}  // namespace kelvor::protocol::text
