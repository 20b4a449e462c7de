// Clock skew from the gateway's Date headers, and the HTTP date forms.
#include "protocol/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvor::protocol {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-03-10 12:00:00 UTC, a whole second.
const system_clock::time_point kLocal = system_clock::time_point(seconds(1710072000));

std::string Format(system_clock::time_point t, const char* layout) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}
std::string IMF(system_clock::time_point t) { return Format(t, "%a, %d %b %Y %H:%M:%S GMT"); }
std::string RFC850(system_clock::time_point t) { return Format(t, "%A, %d-%b-%y %H:%M:%S GMT"); }
std::string Asctime(system_clock::time_point t) {
  std::string s = Format(t, "%a %b %e %H:%M:%S %Y");  // %e pads the day with a space
  return s;
}

TEST(ClockSkewTrackerTest, SkewTable) {
  int calls = 0;
  std::chrono::nanoseconds last_skew{0};
  ClockSkewTracker tracker(
      [&](std::chrono::nanoseconds skew) {
        calls++;
        last_skew = skew;
      },
      [] { return kLocal; });
  struct Step {
    std::string date;
    int64_t want_offset_s;
    int want_calls;
  };
  const std::vector<Step> steps = {
      {IMF(kLocal + seconds(299)), 0, 0},
      {RFC850(kLocal + seconds(300)), 0, 0},  // exactly the threshold is agreement
      {Asctime(kLocal + seconds(301)), 301, 1},
      {IMF(kLocal + seconds(301)), 301, 1},  // the same excursion: no second call
      {"2024-03-10T12:10:00Z", 301, 1},      // not an HTTP date: ignored
      {"", 301, 1},
      {RFC850(kLocal - seconds(10)), 0, 1},      // back within: offset reset
      {Asctime(kLocal + seconds(400)), 400, 2},  // a new excursion calls again
      {IMF(kLocal - seconds(301)), -301, 2},
  };
  for (const auto& s : steps) {
    tracker.ObserveDateHeader(s.date);
    EXPECT_EQ(tracker.Offset(), seconds(s.want_offset_s)) << s.date;
    EXPECT_EQ(tracker.Now(), kLocal + seconds(s.want_offset_s)) << s.date;
    EXPECT_EQ(tracker.Corrected(), s.want_offset_s != 0) << s.date;
    EXPECT_EQ(calls, s.want_calls) << s.date;
  }
  EXPECT_EQ(last_skew, seconds(400));
}

TEST(ClockSkewTrackerTest, FarDatesSaturateInsteadOfOverflowing) {
  ClockSkewTracker tracker(nullptr, [] { return kLocal; });
  tracker.ObserveDateHeader("Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(tracker.Offset().count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(tracker.Now(), system_clock::time_point::max());
  tracker.ObserveDateHeader("Mon, 01 Jan 0001 00:00:00 GMT");
  EXPECT_EQ(tracker.Offset().count(), std::numeric_limits<int64_t>::min());
  // A positive local time plus the most negative offset still fits.
  EXPECT_EQ(tracker.Now().time_since_epoch(),
            kLocal.time_since_epoch() + std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()));
  ClockSkewTracker real_clock;
  real_clock.ObserveDateHeader("Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(real_clock.Now(), system_clock::time_point::max());
}

TEST(ClockSkewTrackerTest, ConcurrentExcursionCallsOnce) {
  std::atomic<int> calls{0};
  ClockSkewTracker tracker([&](std::chrono::nanoseconds) { calls++; });
  std::string ahead = IMF(system_clock::now() + seconds(3600));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; j++) tracker.ObserveDateHeader(ahead);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}

struct DateCase {
  std::string text;
  int64_t unix_seconds;  // -1: refused
};

void ExpectDates(const std::vector<DateCase>& cases) {
  for (const auto& c : cases) {
    auto d = ParseHTTPDate(c.text);
    if (c.unix_seconds < 0) {
      EXPECT_FALSE(d.has_value()) << c.text;
    } else {
      ASSERT_TRUE(d.has_value()) << c.text;
      EXPECT_EQ(d->unix_seconds, c.unix_seconds) << c.text;
    }
  }
}

TEST(HTTPDateTest, TheThreeFormsAndWhatIsRefused) {
  const int64_t want = 784111777;  // 1994-11-06 08:49:37 UTC
  const std::vector<DateCase> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", want},
      {"Sunday, 06-Nov-94 08:49:37 GMT", want},
      {"Sun Nov  6 08:49:37 1994", want},
      {"Sun Nov 6 08:49:37 1994", want},
      {"sun, 06 nov 1994 08:49:37 GMT", want},   // names in any case
      {"Mon, 06 Nov 1994 08:49:37 GMT", want},   // the weekday is not checked against the date
      {"Sunday, 06-Nov-94 08:49:37 PST", want},  // zone abbreviations read as UTC
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},   // 69 and later: 19xx
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Sat, 29 Feb 2020 00:00:00 GMT", 1582934400},
      {"Sun, 06 Nov 1994 08:49:37 PST", -1},  // IMF-fixdate is GMT only
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},   // two-digit day
      {"Sun, 31 Nov 1994 08:49:37 GMT", -1},  // no such day
      {"Sat, 29 Feb 2019 00:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", -1},  // trailing text
      {"1994-11-06T08:49:37Z", -1},
      {"Funday, 06-Nov-94 08:49:37 GMT", -1},
      {"", -1},
  };
  ExpectDates(cases);
  auto frac = ParseHTTPDate("Sun, 06 Nov 1994 08:49:37.25 GMT");
  ASSERT_TRUE(frac.has_value());
  EXPECT_EQ(frac->nanos, 250000000);
}

// What Go's http.ParseTime takes beyond the three strict forms, and the
// zones it refuses (base/timeparse_test.cc has the full rules); a Date that
// Go reads must move the skew as Go's would.
TEST(HTTPDateTest, GoRulesOnBlanksAndZones) {
  const int64_t want = 784111777;  // 1994-11-06 08:49:37 UTC
  const std::vector<DateCase> cases = {
      {"Sun,  06 Nov 1994 08:49:37 GMT", want},  // two blanks before the day
      {"Sun, 06 Nov  1994   08:49:37 GMT", want}, {"Sun, 06 Nov 1994 8:49:37 GMT", want},
      {"Sun  Nov  6  08:49:37  1994", want},      {"Sunday, 06-Nov-94 08:49:37 CEST", want},
      {"Sunday, 06-Nov-94 08:49:37 GMT+3", want}, {"Sunday, 06-Nov-94 08:49:37 -04", want},
      {"Sunday, 06-Nov-94 08:49:37 ABCD", -1},  // four letters not ending in T
      {"Sunday, 06-Nov-94 08:49:37 ABCDEF", -1},  {"Sunday, 06-Nov-94 08:49:37 GMT+24", -1},
      {"Sunday, 06-Nov-94 08:49:37 pst", -1},     {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun,06 Nov 1994 08:49:37 GMT", -1},
  };
  ExpectDates(cases);

  ClockSkewTracker tracker(nullptr, [] { return kLocal; });
  tracker.ObserveDateHeader("Sun,  10 Mar 2024 12:10:00 GMT");
  EXPECT_EQ(tracker.Offset(), seconds(600));
  tracker.ObserveDateHeader("Sunday, 10-Mar-24 12:00:00 ABCD");  // refused: changes nothing
  EXPECT_EQ(tracker.Offset(), seconds(600));
}

}  // namespace
}  // namespace kelvor::protocol
