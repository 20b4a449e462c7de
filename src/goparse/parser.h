// ParseFile: a recursive-descent parser for one Go source file. It reads
// the whole file (statements and expressions included, generics too) so
// that every syntax error is found, recovers by skipping to the next
// statement or declaration, and returns the declarations it could read with
// their positions. Stateless and safe to call from several threads at once.
//
// Errors sit where Go's own parser puts them, with our own wording. Every
// lexical error is kept; of the syntax errors on one line only those at the
// line's first error position are (the rest are consequences of those), and
// identical errors at one position are kept once. Nesting deeper than
// kMaxNesting levels is refused with an error. A parse runs on the caller's
// stack within a small budget and, when the nesting needs more, again on a
// thread with a large stack of its own, so no input exhausts the caller's.
#pragma once

#include <string_view>

#include "goparse/ast.h"

namespace kelvor::goparse {

enum Mode : unsigned {
  kDefaultMode = 0,
  // Keep the comments in File::comments.
  kKeepComments = 1u << 0,
  // Report every error (up to kMaxErrors) instead of stopping after ten.
  kAllErrors = 1u << 1,
};

inline constexpr int kMaxNesting = 10000;
inline constexpr int kMaxErrors = 1000;

// Parses src (which need not outlive the result: the File keeps a copy).
// Never fails as such: problems are in File::errors, sorted by position;
// File::package_ok is false when not even the package clause could be read.
File ParseFile(std::string_view src, unsigned mode = kAllErrors);

}  // namespace kelvor::goparse
