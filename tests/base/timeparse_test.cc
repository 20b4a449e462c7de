// Go's time.Parse on the layouts the program reads. The rows state Go's
// documented behaviour: a comma or a period before a fraction of any length
// (nine digits kept), "15" taking one or two digits, a blank in the layout
// matching a run of blanks, names in any case, zone offsets up to 24 hours
// and 60 minutes ("The range test use > rather than >=, as some people do
// write offsets of 24 hours or 60 minutes"), the zone abbreviations Go
// recognises, range errors reported for the first field out of range and
// the day checked against its month last.
#include "base/timeparse.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvor::base {
namespace {

int64_t Unix(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm));
}

const int64_t k2006 = Unix(2006, 1, 2, 15, 4, 5);

struct Accepted {
  std::string text;
  int64_t unix_seconds;
  int32_t nanos, offset;
};

TEST(ParseTimeTest, RFC3339TakesWhatGoTakes) {
  const std::vector<Accepted> cases = {
      {"2006-01-02T15:04:05Z", k2006, 0, 0},
      {"2006-01-02T15:04:05.5Z", k2006, 500000000, 0},
      {"2006-01-02T15:04:05,5Z", k2006, 500000000, 0},  // a comma before the fraction
      {"2006-01-02T15:04:05,123456789987Z", k2006, 123456789, 0},
      {"2006-01-02T5:04:05Z", k2006 - 10 * 3600, 0, 0},  // a one-digit hour
      {"2006-01-02T15:04:05+07:00", k2006 - 7 * 3600, 0, 7 * 3600},
      {"2006-01-02T15:04:05-00:00", k2006, 0, 0},
      {"2006-01-02T15:04:05+24:00", k2006 - 24 * 3600, 0, 24 * 3600},
      {"2006-01-02T15:04:05-24:00", k2006 + 24 * 3600, 0, -24 * 3600},
      {"2006-01-02T15:04:05+23:60", k2006 - 24 * 3600, 0, 24 * 3600},
      {"2006-01-02T15:04:05+24:60", k2006 - 25 * 3600, 0, 25 * 3600},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
      {"2000-02-29T00:00:00Z", Unix(2000, 2, 29, 0, 0, 0), 0, 0},
  };
  for (const Accepted& c : cases) {
    Result<ParsedTime> t = ParseTime(kLayoutRFC3339, c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
  }
}

struct Refused {
  std::string text, want;
};

TEST(ParseTimeTest, RFC3339RefusesWithGoTexts) {
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  const std::vector<Refused> cases = {
      {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05+01:61",
       R"(parsing time "2006-01-02T15:04:05+01:61": time zone offset minute out of range)"},
      // The hour's range is judged even when the minutes are not digits.
      {"2006-01-02T15:04:05+25:xx", R"(parsing time "2006-01-02T15:04:05+25:xx": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05+01:x0", R"(parsing time "2006-01-02T15:04:05+01:x0")" + as + R"("+01:x0" as "Z07:00")"},
      {"2006-01-02T15:04:05*01:00", R"(parsing time "2006-01-02T15:04:05*01:00")" + as + R"("*01:00" as "Z07:00")"},
      {"2006-01-02T15:04:05z", R"(parsing time "2006-01-02T15:04:05z")" + as + R"("z" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z", R"(parsing time "2006-01-02T15:04:05.Z")" + as + R"(".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05.5", R"(parsing time "2006-01-02T15:04:05.5")" + as + R"("" as "Z07:00")"},
      {"2006-01-02T123:04:05Z", R"(parsing time "2006-01-02T123:04:05Z")" + as + R"("3:04:05Z" as ":")"},
      {"2006-01-02T15:4:05Z", R"(parsing time "2006-01-02T15:4:05Z")" + as + R"("4:05Z" as "04")"},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z")" + as + R"("1-02T15:04:05Z" as "01")"},
      {"20060-01-02T15:04:05Z", R"(parsing time "20060-01-02T15:04:05Z")" + as + R"("0-01-02T15:04:05Z" as "-")"},
      {"2006-01-02T15:04:05Z ", R"(parsing time "2006-01-02T15:04:05Z ": extra text: " ")"},
      {"2006-01-02T15:04:05Z\xC3\xA9", R"(parsing time "2006-01-02T15:04:05Z\xc3\xa9": extra text: "\xc3\xa9")"},
      {"2006-01-02T15:04:05Z\"", R"(parsing time "2006-01-02T15:04:05Z\"": extra text: "\"")"},
      // Fields are judged in order; the day against its month only at the end.
      {"2006-02-30T25:00:00Z", R"(parsing time "2006-02-30T25:00:00Z": hour out of range)"},
      {"2006-02-30T15:04:05+25:00", R"(parsing time "2006-02-30T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-02-30T15:04:05Zx", R"(parsing time "2006-02-30T15:04:05Zx": extra text: "x")"},
      {"2006-02-30T15:04:05Z", R"(parsing time "2006-02-30T15:04:05Z": day out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
  };
  for (const Refused& c : cases) {
    Result<ParsedTime> t = ParseTime(kLayoutRFC3339, c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().text(), c.want) << c.text;
  }
}

// http.ParseTime tries http.TimeFormat, time.RFC850 and time.ANSIC in turn.
bool HTTPParse(const std::string& text, ParsedTime* out) {
  for (std::string_view layout : {kLayoutHTTP, kLayoutRFC850, kLayoutANSIC}) {
    Result<ParsedTime> t = ParseTime(layout, text);
    if (t.ok()) {
      *out = *t;
      return true;
    }
  }
  return false;
}

TEST(ParseTimeTest, HTTPDatesTakeWhatGoTakes) {
  const int64_t k1994 = Unix(1994, 11, 6, 8, 49, 37);
  const std::vector<Accepted> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994, 0, 0},
      {"Sun,  06 Nov 1994 08:49:37 GMT", k1994, 0, 0},  // two blanks before the day
      {"Sun, 06   Nov 1994  08:49:37   GMT", k1994, 0, 0},
      {"Sun, 06 Nov 1994 8:49:37 GMT", k1994, 0, 0},
      {"Sun, 06 Nov 1994 08:49:37,25 GMT", k1994, 250000000, 0},
      {"SUN, 06 NOV 1994 08:49:37 GMT", k1994, 0, 0},
      {"Sunday,   06-Nov-94 08:49:37 GMT", k1994, 0, 0},
      {"SUNDAY, 06-nov-94 08:49:37 GMT", k1994, 0, 0},
      // The RFC 850 zones Go takes; the clock is read as UTC for each.
      {"Sunday, 06-Nov-94 08:49:37 UTC", k1994, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 EST", k1994, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 CEST", k1994, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 CHAST", k1994, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 WITA", k1994, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 ChST", k1994, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 MeST", k1994, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT+3", k1994, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT-11", k1994, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 +03", k1994, 0, 0},
      {"Sunday, 06-Nov-94 08:49:37 -23", k1994, 0, 0},
      // "06" reads two characters as a signed number: "+4" is 2004, "-5" 1995.
      {"Saturday, 06-Nov-+4 08:49:37 GMT", Unix(2004, 11, 6, 8, 49, 37), 0, 0},
      {"Monday, 06-Nov--5 08:49:37 GMT", Unix(1995, 11, 6, 8, 49, 37), 0, 0},
      {"Sun Nov  6 08:49:37 1994", k1994, 0, 0},
      {"Sun Nov 6 08:49:37 1994", k1994, 0, 0},
      {"Sun Nov 06 08:49:37 1994", k1994, 0, 0},
      {"Sun   Nov    6  08:49:37  1994", k1994, 0, 0},
      {"Sun Nov  6 08:49:37.5 1994", k1994, 500000000, 0},
  };
  for (const Accepted& c : cases) {
    ParsedTime t;
    ASSERT_TRUE(HTTPParse(c.text, &t)) << c.text;
    EXPECT_EQ(t.unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(t.nanos, c.nanos) << c.text;
  }
}

TEST(ParseTimeTest, HTTPDatesRefuseWhatGoRefuses) {
  const std::vector<std::string> cases = {
      "Sun, 06 Nov 1994 08:49:37 UTC",  // IMF-fixdate names GMT, and RFC 850 a long weekday
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "Sun,06 Nov 1994 08:49:37 GMT",  // no blank where the form has one
      "Sun,\t06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun Nov  6 08:49:37 94",
      // RFC 850 zones Go does not take.
      "Sunday, 06-Nov-94 08:49:37 ABCD",  // four letters must end in T
      "Sunday, 06-Nov-94 08:49:37 ABCDE",
      "Sunday, 06-Nov-94 08:49:37 ABCDET",  // six letters
      "Sunday, 06-Nov-94 08:49:37 AB",
      "Sunday, 06-Nov-94 08:49:37 est",
      "Sunday, 06-Nov-94 08:49:37 GMTX",
      "Sunday, 06-Nov-94 08:49:37 GMT+24",
      "Sunday, 06-Nov-94 08:49:37 GMT+3x",
      "Sunday, 06-Nov-94 08:49:37 +24",
      "Sunday, 06-Nov-94 08:49:37 +3",
      "Sunday, 06-Nov-94 08:49:37 UTC+1",
      "Sunday, 06-Nov-94 08:49:37",
  };
  for (const std::string& c : cases) {
    ParsedTime t;
    EXPECT_FALSE(HTTPParse(c, &t)) << c;
  }
}

}  // namespace
}  // namespace kelvor::base
