/*
 * Checks that the formatting helpers reproduce Go's output byte for byte: string quoting, shortest
 * %g floats, %v of parsed JSON values, duration strings, and RFC 3339 formatting and parsing,
 * including Go's error texts. Each test runs a table of inputs and expected strings in a loop and
 * echoes the input on failure. LocalZone switches the process time zone through TZ for one scope,
 * so each block of the local-time test sees only its own zone.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace kelvor::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"\"", R"("\"")"},
      {"'", R"("'")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x1f", R"("\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xe6\x97", R"("\xe6\x97")"},                  // truncated
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\u263a", "\"\u263a\""},
      {"caf\u00e9 \u65e5\u672c\u8a9e", "\"caf\u00e9 \u65e5\u672c\u8a9e\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},
      {"\u0085", R"("\u0085")"},
      {"\u009f", R"("\u009f")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u200e", R"("\u200b\u200e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\uffff", R"("\uffff")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000e0041", R"("\U000e0041")"},
      {"\U000e0100", "\"\U000e0100\""},  // variation selector: printable
  };
  // The message gives the length rather than the input, whose control and invalid bytes would not
  // print readably.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input bytes of length " << c.in.size();
}

TEST(FormatFloatGTest, MatchesGoShortestG) {
  struct Case {
    double in;
    const char* want;
  };
  // In shortest form the switch to exponent notation comes at a decimal exponent below -4 or at 6
  // and above. So 999999 (exponent 5) stays plain, while 1500000 (exponent 6) prints as 1.5e+06.
  // 9007199254740993 is not representable as a double, so the literal rounds to 9007199254740992.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-2.5, "-2.5"},
      {2.5, "2.5"},
      {100, "100"},
      {100000, "100000"},
      {999999, "999999"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1500000, "1.5e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {12345.678, "12345.678"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatG(c.in), c.want) << "input " << c.in;
}

TEST(FormatVTest, PrintsDecodedValuesAsGo) {
  struct Case {
    const char* json;
    const char* want;
  };
  // JSON numbers are read as float64 and printed with %g, so 1500000 becomes 1.5e+06 while 42
  // stays 42. Objects print as map[...] with keys in byte order (A, a, b), a later duplicate key
  // replaces the earlier one, and null prints as <nil>.
  const Case cases[] = {
      {R"("text")", "text"},
      {"1500000", "1.5e+06"},
      {"42", "42"},
      {"1e2", "100"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {R"([1,"x",null,true,[2.5]])", "[1 x <nil> true [2.5]]"},
      {R"({"b":[1,"two"],"a":{"z":1.5e6,"y":false},"A":"up"})", "map[A:up a:map[y:false z:1.5e+06] b:[1 two]]"},
      {R"({"k":1,"k":2})", "map[k:2]"},
      {R"({"s":"with space","e":""})", "map[e: s:with space]"},
  };
  for (const Case& c : cases) {
    Result<json::Value> v = json::Parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json << ": " << v.error().text();
    EXPECT_EQ(FormatV(*v), c.want) << "input " << c.json;
  }
}

TEST(DurationStringTest, MatchesGoDurationString) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  // Below one second the largest fitting unit is used, with a fraction (1100ns gives 1.1µs). From
  // one second up the value splits into h, m and s, with only the seconds carrying a fraction.
  // Zero minutes and seconds still print once hours are present (1h0m0s). The int64 extremes check
  // the sign handling: the minimum's magnitude ends in 8, the maximum's in 7.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(1) + nanoseconds(500000), "1.5ms"},
      {nanoseconds(2200000), "2.2ms"},
      {seconds(2), "2s"},
      {milliseconds(3300), "3.3s"},
      {-milliseconds(1500), "-1.5s"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationString(c.in), c.want) << "input " << c.in.count() << "ns";
}

// nanos may be negative: At(0, -1) is one nanosecond before the epoch.
SysTime At(int64_t secs, int64_t nanos = 0) { return SysTime(nanoseconds(secs * 1000000000 + nanos)); }

TEST(RFC3339Test, FormatsUtcWithTrimmedNanos) {
  constexpr int64_t k2006 = 1136214245;  // 2006-01-02T15:04:05Z
  EXPECT_EQ(FormatRFC3339(At(0)), "1970-01-01T00:00:00Z");
  // Without the second argument the fraction is dropped, not rounded. With it, trailing zeros are
  // trimmed (500000000ns gives .5), and a zero fraction is left out entirely.
  EXPECT_EQ(FormatRFC3339(At(k2006, 123456789)), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339(At(k2006, 123456789), true), "2006-01-02T15:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339(At(k2006, 500000000), true), "2006-01-02T15:04:05.5Z");
  EXPECT_EQ(FormatRFC3339(At(k2006), true), "2006-01-02T15:04:05Z");
  // A time before the epoch must floor to the previous second rather than truncate toward zero.
  EXPECT_EQ(FormatRFC3339(At(0, -1), true), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339(At(951782400)), "2000-02-29T00:00:00Z");
}

// Sets TZ for its lifetime, then restores the earlier value, or removes the variable if there was
// none. tzset follows each change so the C library rereads the zone. The old value is copied into
// saved_ because getenv's pointer may not survive setenv.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(RFC3339Test, FormatsLocalTimeWithOffset) {
  constexpr int64_t k2006 = 1136214245;
  {
    // A POSIX TZ offset is what is added to local time to get UTC. So XST-1 prints +01:00 and
    // XST+5:30 prints -05:30, and a zero offset prints Z. The local form carries no fraction, so
    // the 999ns are dropped.
    LocalZone zone("UTC0");
    EXPECT_EQ(FormatRFC3339Local(At(k2006, 999)), "2006-01-02T15:04:05Z");
  }
  {
    LocalZone zone("XST-1");
    EXPECT_EQ(FormatRFC3339Local(At(k2006)), "2006-01-02T16:04:05+01:00");
  }
  {
    LocalZone zone("XST+5:30");
    EXPECT_EQ(FormatRFC3339Local(At(k2006)), "2006-01-02T09:34:05-05:30");
  }
}

TEST(RFC3339Test, ParsesWhatGoParses) {
  struct Case {
    const char* in;
    int64_t want_ns;
  };
  constexpr int64_t k2006 = 1136214245LL * 1000000000;
  // Fractions longer than nine digits are truncated to nanoseconds. An offset is subtracted to
  // reach UTC, so +07:00 makes the instant seven hours earlier.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", k2006},
      {"2006-01-02T15:04:05.123456789Z", k2006 + 123456789},
      {"2006-01-02T15:04:05.5Z", k2006 + 500000000},
      {"2006-01-02T15:04:05.1234567891Z", k2006 + 123456789},  // extra digits dropped
      {"2006-01-02T15:04:05+07:00", k2006 - 7 * 3600 * 1000000000LL},
      {"2006-01-02T15:04:05-01:30", k2006 + 90 * 60 * 1000000000LL},
      {"2006-01-02T15:04:05+24:00", k2006 - 24 * 3600 * 1000000000LL},  // Go takes offsets up to 24:60
      {"2006-01-02T15:04:05,5Z", k2006 + 500000000},                    // and a comma before the fraction
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2000-02-29T00:00:00Z", 951782400LL * 1000000000},
  };
  for (const Case& c : cases) {
    Result<SysTime> t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->time_since_epoch().count(), c.want_ns) << c.in;
  }
  // SysTime counts nanoseconds, so the nine-digit form loses nothing and parsing must give back
  // the same instant.
  SysTime now = Now();
  Result<SysTime> back = ParseRFC3339(FormatRFC3339(now, true));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, now);
}

TEST(RFC3339Test, RefusesMalformedTextWithGoErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A layout mismatch quotes the unparsed rest of the text and the layout element that failed.
  // Range errors and trailing text are found after the layout matched, so their messages omit the
  // layout. Year 9999 fails because int64 nanoseconds since the epoch reach only into 2262.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02", R"(parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2006-01-02t15:04:05Z",
       R"(parsing time "2006-01-02t15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t15:04:05Z" as "T")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"2006-01-00T15:04:05Z", R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": time out of range)"},
  };
  for (const Case& c : cases) {
    Result<SysTime> t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kelvor::base
