/*
 * Tests a Timestamp type that reads and writes RFC 3339 text and also converts to and from Unix
 * seconds with nanoseconds, base::SysTime and base::json. Parse keeps the offset it read, so
 * Format gives back the same text with the fraction trimmed and UTC written as Z, while
 * UnixSeconds always gives the instant itself. A default-constructed value is the zero time, year
 * one UTC. The zero time maps to SysTime::min and reads back as zero.
 */
#include "protocol/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelvor::protocol {
namespace {

namespace json = base::json;

TEST(TimestampTest, ZeroTimeIsYearOneUtc) {
  Timestamp zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  // The zero time maps to the smallest SysTime, not to the Unix epoch.
  EXPECT_EQ(zero.ToSysTime(), base::SysTime::min());

  auto parsed = Timestamp::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_TRUE(parsed->IsZero());
  // Parsing the zero text gives a value equal to a default-constructed one.
  EXPECT_EQ(*parsed, zero);
}

TEST(TimestampTest, FormatParseRoundTrip) {
  // Each text is written back unchanged: fraction trimmed, offset kept, UTC as Z.
  const std::vector<std::string> texts = {
      "2024-05-01T10:00:00Z",           "2024-05-01T10:00:00.5Z",         "2024-05-01T10:00:00.123456789Z",
      "2024-05-01T10:00:00+02:00",      "2024-05-01T10:00:00.25-07:30",   "1970-01-01T00:00:00Z",
      "1969-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00.000000001Z", "0000-01-01T00:00:00Z",
      "1600-02-29T12:00:00Z",           "2400-02-29T12:00:00Z",           "9999-12-31T23:59:59.999999999Z",
  };
  for (const auto& text : texts) {
    auto t = Timestamp::Parse(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().text();
    // The texts cover the edges: the first nanosecond of year one, year 0, leap days in 1600 and
    // 2400, the last nanosecond of 9999, and a fraction before 1970.
    EXPECT_EQ(t->Format(), text);
  }
}

TEST(TimestampTest, ParseNormalisesTextToTheSameInstant) {
  struct Case {
    std::string in, out;
    int64_t unix_seconds;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00.500Z", "2024-05-01T10:00:00.5Z", 1714557600},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z", 1714557600},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T12:00:00+02:00", 1714557600},
      {"0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z", Timestamp::kZeroUnixSeconds},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::Parse(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->Format(), c.out) << c.in;
    EXPECT_EQ(t->UnixSeconds(), c.unix_seconds) << c.in;
  }
}

TEST(TimestampTest, ParseRefusesWhatIsNotRfc3339) {
  for (const char* text : {"", "yesterday", "2024", "2024-05-01", "2024-05-01 10:00:00Z", "2024-13-01T10:00:00Z",
                           "2024-05-01T10:00:00", "24-05-01T10:00:00Z", "2024-05-01T10:00:00Zjunk"}) {
    // Each text is refused: no time, a space for T, month 13, no offset, a two-digit year, or text
    // after the offset.
    EXPECT_FALSE(Timestamp::Parse(text).ok()) << "text: \"" << text << "\"";
  }
}

TEST(TimestampTest, FormatHasAFormForEveryInstant) {
  // An offset of a day or more is kept for the instant but written in UTC.
  Timestamp day_ahead = Timestamp::FromUnix(1714557600, 0, 24 * 3600);
  // An offset of a full day cannot be written as hh:mm under 24, so the UTC form is used.
  EXPECT_EQ(day_ahead.Format(), "2024-05-01T10:00:00Z");
  EXPECT_EQ(Timestamp::FromUnix(1714557600, 0, -25 * 3600).Format(), "2024-05-01T10:00:00Z");
  // An offset of 23:59 can still be written: 10:00 UTC plus 23:59 is 09:59 on the next day.
  EXPECT_EQ(Timestamp::FromUnix(1714557600, 0, 23 * 3600 + 59 * 60).Format(), "2024-05-02T09:59:00+23:59");
  // Years before 0 (an offset can reach them) are written as Go writes them.
  EXPECT_EQ(Timestamp::FromUnix(-62167219200 - 86400, 0).Format(), "-0001-12-31T00:00:00Z");
  auto parsed = Timestamp::Parse("0000-01-01T00:00:00+01:00");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->Format(), "0000-01-01T00:00:00+01:00");
  // Midnight at +01:00 is 23:00 UTC on the day before, an hour before year 0 begins, yet the text
  // keeps 0000.
  EXPECT_EQ(parsed->UnixSeconds(), -62167219200 - 3600);
}

TEST(TimestampTest, SysTimeConversion) {
  using namespace std::chrono;
  base::SysTime t{seconds(1714557600) + nanoseconds(123)};
  Timestamp ts = Timestamp::FromSysTime(t);
  EXPECT_EQ(ts.UnixSeconds(), 1714557600);
  EXPECT_EQ(ts.Nanos(), 123);
  EXPECT_EQ(ts.ToSysTime(), t);
  EXPECT_EQ(ts.Format(), "2024-05-01T10:00:00.000000123Z");

  // Before 1970 the nanoseconds stay within 0..999999999.
  Timestamp before = Timestamp::FromSysTime(base::SysTime{nanoseconds(-1)});
  EXPECT_EQ(before.UnixSeconds(), -1);
  // Nanoseconds round down: -1 ns is second -1 plus 999999999 ns.
  EXPECT_EQ(before.Nanos(), 999999999);
  EXPECT_EQ(before.Format(), "1969-12-31T23:59:59.999999999Z");
}

struct Holder {
  Timestamp At;
  std::optional<Timestamp> Maybe;
  template <class V>
  void JsonFields(V& v) {
    v.Field("at", At, json::kOmitEmpty);  // a time is never empty
    v.Field("maybe", Maybe, json::kOmitEmpty);
  }
};

TEST(TimestampTest, JsonHooks) {
  Holder h;
  // The empty optional is left out, while the zero time is still written.
  EXPECT_EQ(json::Encode(h), R"({"at":"0001-01-01T00:00:00Z"})");

  Holder in;
  ASSERT_TRUE(json::Decode(R"({"at":"2024-05-01T10:00:00Z","maybe":"2024-05-02T00:00:00Z"})", in).ok());
  EXPECT_EQ(in.At.UnixSeconds(), 1714557600);
  ASSERT_TRUE(in.Maybe.has_value());
  EXPECT_EQ(json::Encode(in), R"({"at":"2024-05-01T10:00:00Z","maybe":"2024-05-02T00:00:00Z"})");

  // null leaves both as they were.
  Holder nulls = in;
  ASSERT_TRUE(json::Decode(R"({"at":null,"maybe":null})", nulls).ok());
  EXPECT_EQ(nulls.At, in.At);
  // A JSON null keeps At as it was, but Maybe, which had a value, is now empty.
  EXPECT_FALSE(nulls.Maybe.has_value());

  Holder bad;
  base::Error err = json::Decode(R"({"at":12})", bad);
  ASSERT_FALSE(err.ok());
  // A value that is not a string fails with this error text, and a string that does not parse also
  // fails.
  EXPECT_EQ(err.text(), "Time.UnmarshalJSON: input is not a JSON string");
  EXPECT_FALSE(json::Decode(R"({"at":"not a time"})", bad).ok());
}

}  // namespace
}  // namespace kelvor::protocol
