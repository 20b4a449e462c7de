// Percent-encoding of URL parts as Go's net/url does it: a path segment
// (PathEscape), a query component (QueryEscape, blanks as "+"; undone by
// QueryUnescape), and a whole query read into its members and written back
// (ParseQuery, EncodeQuery). Upper-case hex digits. Pure functions, safe
// from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A query's members (Go's url.Values): each name with its values in the
// order they came.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Go's url.ParseQuery, keeping what decodes: members are split at "&",
// name from value at the first "="; a member with a ";" in it, or with a
// broken escape, is dropped (as Go's URL.Query drops it), and so is an
// empty one.
QueryValues ParseQuery(std::string_view query);
// Go's url.Values.Encode: names in ascending order, each value in order as
// name=value, both escaped with QueryEscape, joined by "&".
std::string EncodeQuery(const QueryValues& q);

}  // namespace kelvor::http
