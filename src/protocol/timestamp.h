// Timestamp: a time value of the gateway records, written as RFC 3339 text
// with up to nine fractional digits and read as Go reads such a field
// (time.Parse with RFC 3339, see base/timeparse.h: a "," before the
// fraction, a one-digit hour and offsets up to ±24:60 are taken). It keeps
// the offset it was read with and writes UTC as "Z"; an offset of a day or
// more has no RFC 3339 form and is written as UTC. The default value is the zero time,
// written as "0001-01-01T00:00:00Z", which lies outside the range of
// base::SysTime; every year from 0000 to 9999 is representable.
//
// A plain value; safe to copy and to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"

namespace kelvor::protocol {

class Timestamp {
 public:
  static constexpr std::string_view kJsonTypeName = "time.Time";
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  Timestamp() = default;  // the zero time

  // The instant `t`, in UTC.
  static Timestamp FromSysTime(base::SysTime t);
  // Unix seconds and nanoseconds (0..999999999), with an offset east of UTC
  // in seconds (whole minutes are written).
  static Timestamp FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds = 0);
  // Reads RFC 3339 text ("2024-05-01T10:00:00.5+02:00") by Go's rules; fails
  // on anything else with Go's error text.
  static base::Result<Timestamp> Parse(std::string_view text);

  // RFC 3339 with trailing zeros of the fraction trimmed, in the kept offset
  // (in UTC for an offset of a day or more); a year before 0 as "-0001".
  std::string Format() const;

  bool IsZero() const { return unix_seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return unix_seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_seconds_; }
  // The instant as a SysTime; instants beyond its range (the zero time among
  // them) are clamped to its minimum or maximum.
  base::SysTime ToSysTime() const;

  // Same instant and same offset.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  int64_t unix_seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  int32_t offset_seconds_ = 0;
};

// JSON hooks: a Timestamp is written as its RFC 3339 string and is never
// "empty" (it is written even when zero, under omit-empty too). Reading
// accepts only a JSON string that Parse takes; null leaves the value.
void JsonWrite(base::json::Writer& w, const Timestamp& t);
bool JsonIsEmpty(const Timestamp& t);
void JsonRead(const base::json::Value& v, Timestamp& t, base::json::Binder& b);

}  // namespace kelvor::protocol
