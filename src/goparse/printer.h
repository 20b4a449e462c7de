// Printing of function signatures and type expressions the way Go's source
// printer writes them: "func (r *T) M(a, b int) int", one unnamed result
// without parentheses, "chan<- int", "[T any, U ~int | ~string]",
// "struct{ a int }" and so on. Line breaks follow the source as Go's printer
// keeps them: a struct or interface type whose braces sit on different
// lines, or with more than one element, prints across lines, and so does a
// parameter list broken across lines; CollapseSpace turns any of these into
// the one-line form. Differences from the original printer: alignment
// padding between field names, types and tags is one blank, literals keep
// their source spelling, comments are not printed, and the bodies of
// function literals inside types print as "{...}". Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "goparse/ast.h"

namespace kelvor::goparse {

// "func", the receiver, name, type parameters, parameters and results of
// decl; no body. file is the File that holds decl (for its lines).
std::string PrintSignature(const File& file, const FuncDecl& decl);

// A type (or any expression) as Go's printer writes it.
std::string PrintType(const File& file, const Expr& type);

// s with every run of ASCII white space replaced by one blank, the ends kept
// (base::CollapseSpace also trims and knows Unicode white space, which a
// string literal inside a printed type may hold verbatim).
std::string CollapseSpace(std::string_view s);

}  // namespace kelvor::goparse
