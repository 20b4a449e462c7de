// ParseFile: a recursive-descent parser for one Go source file. It reads
// the whole file (statements and expressions included, generics too) so
// that every syntax error is found, recovers by skipping to the next
// statement or declaration, and returns the declarations it could read with
// their positions. Stateless and safe to call from several threads at once.
//
// Errors are reported as Go's own parser reports them where it matters:
// same positions for the common mistakes, one parser error per line at most
// (further errors on a line are cascades of the first), lexical errors
// always. Nesting deeper than kMaxNesting levels is refused with an error,
// and the parse runs on a thread of its own with a large stack, so that no
// input can exhaust the caller's stack.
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
