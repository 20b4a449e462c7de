// The device's notion of the gateway's time. ClockSkewTracker learns the
// offset between the local clock and the gateway's from the Date header of
// every gateway response (the gateway clients tell it of each response
// head), so that signature timestamps follow the gateway's clock; it is safe
// for concurrent use (atomics, no lock) and tells its callback once per
// excursion beyond 300 s. ParseHTTPDate reads the three HTTP date forms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace kelvor::protocol {

// Skews up to this size, either way, count as agreement.
inline constexpr std::chrono::seconds kClockSkewThreshold{300};

class ClockSkewTracker {
 public:
  using SkewCallback = std::function<void(std::chrono::nanoseconds skew)>;
  // The local clock (the agent's Env's wall clock).
  using LocalClock = std::function<std::chrono::system_clock::time_point()>;

  // Offset 0, no excursion. `on_skew` may be empty; `local` empty means the
  // system clock.
  explicit ClockSkewTracker(SkewCallback on_skew = nullptr, LocalClock local = nullptr);
  ClockSkewTracker(const ClockSkewTracker&) = delete;
  ClockSkewTracker& operator=(const ClockSkewTracker&) = delete;

  // Feeds one Date header value. Empty or unparsable values change nothing.
  // A skew beyond the threshold becomes the offset (saturated at the range
  // of 64-bit nanoseconds) and calls the callback on the calling thread when
  // it starts an excursion; one within it resets the offset to 0.
  void ObserveDateHeader(std::string_view value);
  // Local time plus the offset (saturated at the clock's range).
  std::chrono::system_clock::time_point Now() const;
  // Gateway time minus local time; 0 while the clocks agree.
  std::chrono::nanoseconds Offset() const;
  // Whether an excursion beyond the threshold is in progress.
  bool Corrected() const;

 private:
  std::atomic<int64_t> offsetNanos_{0};
  std::atomic<bool> corrected_{false};
  SkewCallback onSkew_;
  LocalClock local_;
};

// A shared tracker with the given callback (or none) on the given local
// clock (empty: the system clock; the agent gives its Env's wall clock).
std::shared_ptr<ClockSkewTracker> NewClockSkewTracker(ClockSkewTracker::SkewCallback on_skew,
                                                      ClockSkewTracker::LocalClock local = nullptr);

// An instant of an HTTP date, in UTC.
struct HTTPDate {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
};
// Go's http.ParseTime: the three HTTP date forms tried in this order with
// time.Parse's rules (base/timeparse.h): IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT", the zone "GMT" exactly), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT", a two-digit year from 69 meaning 19xx,
// any zone abbreviation Go takes, its clock read as UTC) and asctime ("Sun
// Nov  6 08:49:37 1994"). A blank matches a run of blanks ("Sun,  06 Nov
// ..."), names match in any case, the weekday is checked for its spelling
// only, and the whole text must match. nullopt when no form takes it.
std::optional<HTTPDate> ParseHTTPDate(std::string_view value);

}  // namespace kelvor::protocol
