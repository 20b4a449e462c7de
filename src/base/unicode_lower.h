// Lower-casing as Go's unicode.ToLower and strings.ToLower do it: every
// character by Unicode's simple lowercase mapping (one character to one,
// UnicodeData.txt field 13), for text compared without regard to case where
// names may be in any script (file names, symbol names, queries). Invalid
// UTF-8 bytes become U+FFFD, as in Go; pure ASCII text has only A-Z changed.
// The mapping is a generated table (scripts/gen-unicode-lower.py). Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::base {

// unicode.ToLower: the simple lowercase mapping of `r`; `r` itself when it
// has none (lowercase letters, digits, marks, code points past U+10FFFF).
char32_t ToLowerRune(char32_t r);

// strings.ToLower: `s` with every character lower-cased by ToLowerRune. The
// result may differ in length: U+023A (2 bytes) becomes U+2C65 (3 bytes),
// the Kelvin sign U+212A (3 bytes) becomes 'k'.
std::string ToLower(std::string_view s);

}  // namespace kelvor::base
