#include "protocol/timestamp.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "base/timeparse.h"

namespace kelvor::protocol {

namespace {

// The Gregorian calendar repeats every 400 years, which is exactly this many
// seconds. base::SysTime spans only the years 1678 to 2261, so times outside
// it are moved by whole cycles into that span to be parsed or formatted, and
// the year is moved back in the text.
constexpr int64_t kCycleSeconds = 146097LL * 86400;
constexpr int kCycleYears = 400;
constexpr int32_t kDaySeconds = 86400;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

Timestamp Timestamp::FromSysTime(base::SysTime t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = FloorDiv(ns, 1'000'000'000);
  return FromUnix(sec, static_cast<int32_t>(ns - sec * 1'000'000'000), 0);
}

Timestamp Timestamp::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  Timestamp t;
  int64_t carry = FloorDiv(nanos, 1'000'000'000);
  t.unix_seconds_ = seconds + carry;
  t.nanos_ = static_cast<int32_t>(nanos - carry * 1'000'000'000);
  t.offset_seconds_ = offset_seconds;
  return t;
}

base::Result<Timestamp> Timestamp::Parse(std::string_view text) {
  base::Result<base::ParsedTime> parsed = base::ParseTime(base::kLayoutRFC3339, text);
  if (!parsed.ok()) return parsed.error();
  return FromUnix(parsed->unix_seconds, parsed->nanos, parsed->offset_seconds);
}

std::string Timestamp::Format() const {
  // Format the wall clock of the kept offset as if it were UTC, then put the
  // offset in place of the "Z". An offset of a day or more (read from
  // "+24:00") has no RFC 3339 form: such a time is written in UTC.
  const int32_t offset = offset_seconds_ > -kDaySeconds && offset_seconds_ < kDaySeconds ? offset_seconds_ : 0;
  int64_t local = unix_seconds_ + offset;
  int64_t cycles = FloorDiv(local + kCycleSeconds / 2, kCycleSeconds);
  int64_t in_range = local - cycles * kCycleSeconds;
  base::SysTime wall{std::chrono::seconds(in_range) + std::chrono::nanoseconds(nanos_)};
  std::string s = base::FormatRFC3339(wall, /*nanos=*/true);
  if (cycles != 0 && s.size() >= 4) {
    int64_t year = std::stoll(s.substr(0, 4)) + cycles * kCycleYears;
    // A year before 0 is written as Go writes it, "-0001", which no RFC 3339 reader takes.
    s = (year < 0 ? fmt::format("-{:04d}", -year) : fmt::format("{:04d}", year)) + s.substr(4);
  }
  if (offset != 0 && !s.empty() && s.back() == 'Z') {
    s.pop_back();
    int32_t minutes = offset / 60;
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    s += fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return s;
}

base::SysTime Timestamp::ToSysTime() const {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (unix_seconds_ > kMaxSeconds) return base::SysTime::max();
  if (unix_seconds_ < -kMaxSeconds) return base::SysTime::min();
  return base::SysTime{std::chrono::seconds(unix_seconds_) + std::chrono::nanoseconds(nanos_)};
}

void JsonWrite(base::json::Writer& w, const Timestamp& t) { w.String(t.Format()); }

bool JsonIsEmpty(const Timestamp&) { return false; }

void JsonRead(const base::json::Value& v, Timestamp& t, base::json::Binder& b) {
  if (v.is_null()) return;
  if (!v.is_string()) {
    b.Fail(base::Error::New("Time.UnmarshalJSON: input is not a JSON string"));
    return;
  }
  auto parsed = Timestamp::Parse(v.as_string());
  if (!parsed.ok()) {
    b.Fail(parsed.error());
    return;
  }
  t = *parsed;
}

}  // namespace kelvor::protocol
