// Go-style text formatting: %q quoting, %v of decoded JSON values, durations
// and RFC 3339 time stamps. Pure functions, safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvor::base {

// strconv.Quote: double-quoted, with Go's escapes (\n, \t, \x00, \u00ad, ...);
// invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// fmt's %v of a decoded JSON value: strings bare, numbers as %g with Go's
// shortest form ("1.5e+06"), true/false, <nil>, [a b], map[k:v] sorted by key.
std::string FormatV(const json::Value& v);
// strconv.FormatFloat(f, 'g', -1, 64).
std::string FormatFloatG(double f);

// time.Duration.String: "1h2m3.5s", "1.5ms", "0s".
std::string DurationString(std::chrono::nanoseconds d);

// Wall-clock time with nanosecond precision.
using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
SysTime Now();

// RFC 3339 in UTC: "2006-01-02T15:04:05Z"; with nanos, up to nine fractional
// digits with trailing zeros trimmed (time.RFC3339Nano).
std::string FormatRFC3339(SysTime t, bool nanos = false);
// RFC 3339 in local time with its offset, seconds precision ("2006-01-02T15:04:05+01:00").
std::string FormatRFC3339Local(SysTime t);
// time.Parse(time.RFC3339, s) (see base/timeparse.h for Go's rules and
// texts), refused with "parsing time %q: time out of range" beyond SysTime.
Result<SysTime> ParseRFC3339(std::string_view s);

}  // namespace kelvor::base
