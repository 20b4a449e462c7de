// The Date header of a gateway response and the skew arithmetic it feeds.
// Input: the header value, then (after a "=====" line) the local clock as
// text: decimal nanoseconds since the epoch (any int64; the default is
// 2024-03-10 12:00:00 UTC).
//
// A date that is read must write out in the IMF-fixdate form (written here,
// from RFC 7231 7.1.1.1) and read back to the same instant. A tracker fed
// the header must hold the skew exactly as the rule says, computed here in
// 128 bits: no correction within 300 s either way, else the skew saturated
// at the range of int64 nanoseconds, one callback per excursion, and Now
// equal to the local clock plus the offset, saturated at the clock's range.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_util.h"
#include "protocol/clock.h"

namespace {

namespace protocol = kelvor::protocol;
using kelvor::fuzz::Show;
using std::chrono::system_clock;

constexpr std::string_view kTag = "clock-skew";
constexpr int64_t kDefaultLocal = 1710072000LL * 1000000000;
constexpr __int128 kThreshold = __int128{300} * 1000000000;

int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// "Sun, 06 Nov 1994 08:49:37 GMT", with a fraction when there is one.
std::string IMFFixdate(const protocol::HTTPDate& d) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = static_cast<time_t>(d.unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) std::abort();
  std::string out = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d}", kDays[tm.tm_wday], tm.tm_mday,
                                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (d.nanos != 0) out += fmt::format(".{:09d}", d.nanos);
  return out + " GMT";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = kelvor::fuzz::SplitParts(kelvor::fuzz::AsText(data, size), 2);
  const std::string header(parts[0]);
  int64_t local_ns = kDefaultLocal;
  if (!parts[1].empty()) {
    const std::string text(parts[1]);
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end != text.c_str()) local_ns = v;
  }
  const system_clock::time_point local{std::chrono::nanoseconds(local_ns)};

  const std::optional<protocol::HTTPDate> date = protocol::ParseHTTPDate(header);
  if (date) {
    FUZZ_CHECK(date->nanos >= 0 && date->nanos < 1000000000, kTag, "nanoseconds out of range: " + Show(header));
    const std::string written = IMFFixdate(*date);
    const std::optional<protocol::HTTPDate> back = protocol::ParseHTTPDate(written);
    FUZZ_CHECK(back && back->unix_seconds == date->unix_seconds && back->nanos == date->nanos, kTag,
               "a date does not read back from its IMF-fixdate form: " + Show(header) + " -> " + written);
  }

  int calls = 0;
  protocol::ClockSkewTracker tracker([&](std::chrono::nanoseconds) { calls++; }, [&] { return local; });
  for (int round = 0; round < 2; round++) {
    tracker.ObserveDateHeader(header);
    int64_t want_offset = 0;
    if (date) {
      const __int128 skew = __int128{date->unix_seconds} * 1000000000 + date->nanos - local_ns;
      if (skew > kThreshold || skew < -kThreshold) want_offset = Saturate(skew);
    }
    FUZZ_CHECK(tracker.Offset().count() == want_offset, kTag,
               fmt::format("offset {} for {} at local {}, want {}", tracker.Offset().count(), Show(header), local_ns,
                           want_offset));
    FUZZ_CHECK(tracker.Corrected() == (want_offset != 0), kTag, "corrected flag disagrees with the offset");
    FUZZ_CHECK(calls == (want_offset != 0 ? 1 : 0), kTag,
               fmt::format("{} callbacks after {} headers of one excursion", calls, round + 1));
    const int64_t want_now = Saturate(__int128{local_ns} + want_offset);
    FUZZ_CHECK(tracker.Now().time_since_epoch().count() == want_now, kTag,
               fmt::format("Now {} for local {} and offset {}", tracker.Now().time_since_epoch().count(), local_ns,
                           want_offset));
  }
  return 0;
}
