// Go's time.Parse for the layouts this program reads: RFC 3339 (the gateway
// records' times) and the three forms of an HTTP Date header. The same text
// is accepted as Go accepts it, read as the same instant, and refused with
// Go's error text, since the gateway's peers are written against Go.
//
// The rules Go applies, which are wider than the RFCs: a blank in the
// layout matches a run of one or more blanks; day and month names match
// without regard to case, and the weekday is checked for its spelling only;
// the hour ("15") may have one digit; a fraction of a second (a "." or ","
// and one or more digits, nine kept) may follow the seconds; "06" takes two
// characters that may be a sign and a digit ("+5" is 2005, "-5" 1995); the
// offset of "Z07:00" is "Z" or ±hh:mm with hh up to 24 and mm up to 60; a
// zone abbreviation ("MST") is "UTC", "GMT" with an optional signed hour
// up to 23, a signed hour alone, "ChST", "MeST", three upper-case letters,
// or four or five ending in "T" ("WITA" too). The day of the month is
// checked against the month and year last.
//
// Not followed: Go reads a zone abbreviation that its machine's local zone
// defines at that zone's offset; here every abbreviation reads the clock
// as UTC, as Go does for one its local zone does not know.
//
// Layouts may use these elements of Go's: 2006 06 Jan 01 Mon Monday 02 _2
// 15 04 05 MST Z07:00; any other text is literal. Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvor::base {

inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
// http.TimeFormat, time.RFC850 and time.ANSIC: what http.ParseTime tries, in order.
inline constexpr std::string_view kLayoutHTTP = "Mon, 02 Jan 2006 15:04:05 GMT";
inline constexpr std::string_view kLayoutRFC850 = "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view kLayoutANSIC = "Mon Jan _2 15:04:05 2006";

// An instant read from text.
struct ParsedTime {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // east of UTC, from a numeric offset; 0 for Z, a name or none
  std::string zone;            // the zone abbreviation read, if any
};

// time.Parse(layout, value): the instant, or Go's *time.ParseError text
// ("parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"x\"
// as \"2006\"", "parsing time \"x\": month out of range", ...). Years are
// 0000 to 9999 as written; an offset may move the instant outside them.
Result<ParsedTime> ParseTime(std::string_view layout, std::string_view value);

}  // namespace kelvor::base
