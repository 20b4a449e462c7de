// Text folding as Go's strings package does it, for the rules of this
// folder: Unicode white space for trimming and splitting, and case mapping
// good enough to compare against ASCII words. Pure functions, safe for
// concurrent use. Internal to the protocol folder.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::protocol::text {

// unicode.IsSpace: ASCII white space, U+0085, U+00A0 and the Unicode space
// separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// strings.TrimSpace: leading and trailing Unicode white space removed.
std::string_view TrimSpace(std::string_view s);

// strings.Join(strings.Fields(s), " "): runs of white space collapsed to one
// blank, none at either end.
std::string CollapseSpace(std::string_view s);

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
