// Percent-encoding of URL parts as Go's net/url does it: a path segment
// (PathEscape) and a query component (QueryEscape, blanks as "+"; undone by
// QueryUnescape). Upper-case hex digits. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvor::http {

// One path segment: everything but letters, digits, "-_.~" and "$&+:=@" is
// escaped, "/" included.
std::string PathEscape(std::string_view s);
// One query name or value: everything but letters, digits and "-_.~" is
// escaped, and a blank becomes "+".
std::string QueryEscape(std::string_view s);
// Undoes QueryEscape: "%XX" (either case) and "+" as a blank. Nothing for a
// "%" not followed by two hex digits.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace kelvor::http
