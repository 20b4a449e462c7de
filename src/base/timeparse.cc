/*
 * Parses a date-time string against a layout written with reference-time elements (2006, Jan, 02,
 * 15, 04, 05, MST, Z07:00 and so on) into Unix seconds, nanoseconds, an offset and a zone
 * abbreviation. ParseTime walks the layout with NextChunk, which splits off the literal prefix,
 * one element and the rest. Skip matches that prefix against the value, then the digit, name and
 * zone helpers consume the element. Fields gather in locals and become a Unix time only after the
 * whole layout matched and the day was checked against its month.
 */
#include "base/timeparse.h"

#include <array>
#include <optional>

#include "base/utf8.h"

namespace kelvor::base {

namespace {

// The layout elements understood here.
enum class Std {
  kNone,
  kLongYear,        // 2006
  kYear,            // 06
  kMonth,           // Jan
  kZeroMonth,       // 01
  kWeekDay,         // Mon
  kLongWeekDay,     // Monday
  kZeroDay,         // 02
  kUnderDay,        // _2
  kHour,            // 15
  kZeroMinute,      // 04
  kZeroSecond,      // 05
  kTZ,              // MST
  kISO8601ColonTZ,  // Z07:00
};

// One step of the layout walk: prefix, text and suffix together always rebuild the layout
// NextChunk was given, and for kNone the prefix is all of it.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = Std::kNone;
  std::string_view text;    // the element as written in the layout
  std::string_view suffix;  // the rest of the layout
};

constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Keeps Jan and Mon from matching the start of a longer lowercase word, so "January" stays literal
// text.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

Chunk NextChunk(std::string_view layout) {
  // Finds the earliest element; longer forms are tried first at each position, so "Monday" wins
  // over "Mon".
  for (size_t i = 0; i < layout.size(); i++) {
    const std::string_view rest = layout.substr(i);
    auto at = [&](Std std, size_t n) { return Chunk{layout.substr(0, i), std, rest.substr(0, n), rest.substr(n)}; };
    switch (layout[i]) {
      case 'J':
        if (rest.starts_with("Jan") && !StartsWithLower(rest.substr(3))) return at(Std::kMonth, 3);
        break;
      case 'M':
        if (rest.starts_with("Monday")) return at(Std::kLongWeekDay, 6);
        if (rest.starts_with("Mon") && !StartsWithLower(rest.substr(3))) return at(Std::kWeekDay, 3);
        if (rest.starts_with("MST")) return at(Std::kTZ, 3);
        break;
      case '0':
        if (rest.starts_with("01")) return at(Std::kZeroMonth, 2);
        if (rest.starts_with("02")) return at(Std::kZeroDay, 2);
        if (rest.starts_with("04")) return at(Std::kZeroMinute, 2);
        if (rest.starts_with("05")) return at(Std::kZeroSecond, 2);
        if (rest.starts_with("06")) return at(Std::kYear, 2);
        break;
      case '1':
        if (rest.starts_with("15")) return at(Std::kHour, 2);
        break;
      case '2':
        if (rest.starts_with("2006")) return at(Std::kLongYear, 4);
        break;
      case '_':
        // For "_2006" the underscore stays literal and the next position reads 2006 as the long
        // year.
        if (rest.starts_with("_2") && !rest.starts_with("_2006")) return at(Std::kUnderDay, 2);
        break;
      case 'Z':
        if (rest.starts_with("Z07:00")) return at(Std::kISO8601ColonTZ, 6);
        break;
      default:
        break;
    }
  }
  return Chunk{layout, Std::kNone, {}, {}};
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's time.quote: double quotes and backslashes escaped, every byte of a
// non-ASCII or control character as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::Decode(s, i);
    const auto c = static_cast<unsigned char>(s[i]);
    // Each byte of an invalid sequence, a non-ASCII character or a control byte becomes \xNN; "é"
    // (C3 A9) gives \xc3\xa9.
    if (!r.valid || r.value >= 0x80 || c < ' ') {
      for (size_t j = 0; j < r.size; j++) {
        const auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
    i += r.size;
  }
  out += '"';
  return out;
}

Error NewParseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                    std::string_view value_elem, std::string_view message) {
  // Without a message the error names the unparsed value and the layout element it failed against;
  // a message follows the quoted value directly, so it carries its own ": ".
  if (message.empty()) {
    return Error::New("parsing time " + TimeQuote(value) + " as " + TimeQuote(layout) + ": cannot parse " +
                      TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
  }
  return Error::New("parsing time " + TimeQuote(value) + std::string(message));
}

// Removes `prefix` from the front of *value, a run of blanks in the prefix
// matching a run of one or more blanks in the value.
bool Skip(std::string_view* value, std::string_view prefix) {
  auto cut_space = [](std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  };
  // Prefix "a  b" against value "a b": both blank runs go, leaving "b" to match "b". A blank in
  // the prefix also matches the end of the value.
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value->empty() && (*value)[0] != ' ') return false;
      cut_space(prefix);
      cut_space(*value);
      continue;
    }
    if (value->empty() || (*value)[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value->remove_prefix(1);
  }
  return true;
}

// The leading decimal digits of s as an unsigned number; nullopt when they
// overflow 2^63. *used receives how many bytes they took.
std::optional<uint64_t> LeadingInt(std::string_view s, size_t* used) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Checked before multiplying so that x * 10 cannot wrap 64 bits; the check after the add
    // catches values just past 2^63.
    if (x > (uint64_t{1} << 63) / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > uint64_t{1} << 63) return std::nullopt;
  }
  *used = i;
  return x;
}

// A whole text as a signed decimal number (a leading sign allowed, no
// digits read as 0).
std::optional<int64_t> Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t used = 0;
  std::optional<uint64_t> q = LeadingInt(s, &used);
  if (!q || used != s.size()) return std::nullopt;
  auto x = static_cast<int64_t>(*q);
  return neg ? -x : x;
}

// One or two digits (two when `fixed`) from the front of *s.
bool GetNum(std::string_view* s, bool fixed, int* out) {
  *out = 0;
  // With fixed, exactly two digits are needed; otherwise one suffices. At most two are read, so
  // "7:" gives 7 and "123" gives 12, leaving "3".
  if (!IsDigit(*s, 0)) return false;
  if (!IsDigit(*s, 1)) {
    if (fixed) return false;
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

// A name of `names` at the front of *s, matched without regard to case;
// its index, or -1.
template <size_t N>
int Lookup(const std::array<std::string_view, N>& names, std::string_view* s) {
  for (size_t i = 0; i < N; i++) {
    const std::string_view name = names[i];
    if (s->size() < name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; k++) {
      char a = (*s)[k], b = name[k];
      if (a == b) continue;
      // Setting bit 0x20 lowers ASCII capitals; the letter-range check stops non-letters matching
      // this way, such as '@' (0x40) against '`' (0x60).
      a = static_cast<char>(a | 0x20);
      b = static_cast<char>(b | 0x20);
      same = a == b && a >= 'a' && a <= 'z';
    }
    // The first match in table order wins and only its bytes go, so "Monday" read as a short day
    // name leaves "day".
    if (same) {
      s->remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The length of a signed hour up to 23 ("+3", "-04") at the front of s; 0
// when there is none.
size_t ParseSignedOffset(std::string_view s) {
  if (s.empty() || (s[0] != '-' && s[0] != '+')) return 0;
  size_t used = 0;
  std::optional<uint64_t> x = LeadingInt(s.substr(1), &used);
  if (!x || used == 0 || *x > 23) return 0;
  return 1 + used;
}

// The length of a zone abbreviation at the front of s; 0 when there is none.
size_t ParseTimeZone(std::string_view s) {
  if (s.size() < 3) return 0;
  if (s.starts_with("ChST") || s.starts_with("MeST")) return 4;
  // "GMT+3" gives 3 + 2 = 5 bytes; a bad or missing offset leaves just the 3 bytes of "GMT".
  if (s.starts_with("GMT")) return 3 + ParseSignedOffset(s.substr(3));
  if (s[0] == '+' || s[0] == '-') return ParseSignedOffset(s);
  // Counts up to six leading capitals: three always pass, four only ending in T or as WITA, five
  // only ending in T; other counts give 0.
  size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') upper++;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return s[3] == 'T' || s.starts_with("WITA") ? 4 : 0;
    case 5:
      return s[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// The nanoseconds of a fraction: value[0] is its "." or ",", the next
// `nbytes` - 1 bytes its digits, of which nine count.
int32_t ParseNanoseconds(std::string_view value, size_t nbytes) {
  // Only nine digits count: nbytes is cut to the separator plus nine and shorter fractions are
  // scaled up, so ".5" (nbytes 2) gives 500000000 ns.
  if (nbytes > 10) nbytes = 10;
  int64_t ns = Atoi(value.substr(1, nbytes - 1)).value_or(0);
  for (size_t i = nbytes; i < 10; i++) ns *= 10;
  return static_cast<int32_t>(ns);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March so the leap day comes last; January and February belong to the year
  // before. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

Result<ParsedTime> ParseTime(std::string_view layout, std::string_view value) {
  const std::string_view all_layout = layout, all_value = value;
  int64_t year = 0;
  // month and day start at -1 for "not given" and default to 1 after the loop; time fields default
  // to 0.
  int month = -1, day = -1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  bool utc = false;
  std::optional<int32_t> offset;
  std::string_view zone;
  for (;;) {
    const Chunk c = NextChunk(layout);
    // The literal layout text must match before each element; on failure the error quotes that
    // literal and the rest of the value.
    if (!Skip(&value, c.prefix)) return NewParseError(all_layout, all_value, c.prefix, value, "");
    if (c.std == Std::kNone) {
      if (!value.empty()) return NewParseError(all_layout, all_value, "", value, ": extra text: " + TimeQuote(value));
      break;
    }
    layout = c.suffix;
    // The value before this element, so a bad element is reported with the text it failed on.
    const std::string_view hold = value;
    std::string_view range;  // the element out of range, if any
    bool bad = false;
    switch (c.std) {
      case Std::kYear: {
        if (value.size() < 2) {
          bad = true;
          break;
        }
        std::optional<int64_t> y = Atoi(value.substr(0, 2));
        value.remove_prefix(2);
        if (!y) {
          bad = true;
          break;
        }
        // Two-digit years pivot at 69: "69".."99" mean 1969..1999, "00".."68" mean 2000..2068.
        year = *y >= 69 ? *y + 1900 : *y + 2000;
        break;
      }
      case Std::kLongYear: {
        if (value.size() < 4 || !IsDigit(value, 0)) {
          bad = true;
          break;
        }
        std::optional<int64_t> y = Atoi(value.substr(0, 4));
        value.remove_prefix(4);
        if (!y) bad = true;
        year = y.value_or(0);
        break;
      }
      case Std::kMonth:
        month = Lookup(kShortMonthNames, &value) + 1;
        bad = month == 0;
        break;
      case Std::kZeroMonth:
        if (!GetNum(&value, true, &month)) {
          bad = true;
        } else if (month <= 0 || month > 12) {
          range = "month";
        }
        break;
      case Std::kWeekDay:
        bad = Lookup(kShortDayNames, &value) < 0;
        break;
      case Std::kLongWeekDay:
        bad = Lookup(kLongDayNames, &value) < 0;
        break;
      case Std::kZeroDay:
      case Std::kUnderDay:
        // The padded day may start with one blank, so "_2" reads both " 7" and "17".
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // Any one or two digits; the day is checked against the month at the end.
        bad = !GetNum(&value, c.std == Std::kZeroDay, &day);
        break;
      case Std::kHour:
        if (!GetNum(&value, false, &hour)) {
          bad = true;
        } else if (hour >= 24) {
          range = "hour";
        }
        break;
      case Std::kZeroMinute:
        if (!GetNum(&value, true, &minute)) {
          bad = true;
        } else if (minute >= 60) {
          range = "minute";
        }
        break;
      case Std::kZeroSecond:
        if (!GetNum(&value, true, &second)) {
          bad = true;
          break;
        }
        if (second >= 60) {
          range = "second";
          break;
        }
        // A fraction that the layout does not name.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          size_t n = 2;
          while (IsDigit(value, n)) n++;
          nanos = ParseNanoseconds(value, n);
          value.remove_prefix(n);
        }
        break;
      case Std::kTZ: {
        // UTC sets utc; any other abbreviation is kept only as text, with no offset.
        if (value.starts_with("UTC")) {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        const size_t n = ParseTimeZone(value);
        if (n == 0) {
          bad = true;
          break;
        }
        zone = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case Std::kISO8601ColonTZ: {
        // Otherwise sign, two digits, colon, two digits: "-07:30" gives -(7 * 60 + 30) * 60 =
        // -27000 seconds.
        if (!value.empty() && value[0] == 'Z') {
          utc = true;
          value.remove_prefix(1);
          break;
        }
        if (value.size() < 6 || value[3] != ':') {
          bad = true;
          break;
        }
        const char sign = value[0];
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        value.remove_prefix(6);
        int hours = 0, minutes = 0;
        bool ok = GetNum(&hh, true, &hours);
        if (ok) ok = GetNum(&mm, true, &minutes);
        // Offsets of 24 hours or 60 minutes are written by some, and read.
        if (hours > 24) range = "time zone offset hour";
        if (minutes > 60) range = "time zone offset minute";
        int32_t secs = (hours * 60 + minutes) * 60;
        if (sign == '-') {
          secs = -secs;
        } else if (sign != '+') {
          ok = false;
        }
        offset = secs;
        bad = !ok;
        break;
      }
      case Std::kNone:
        break;
    }
    if (!range.empty()) {
      return NewParseError(all_layout, all_value, c.text, value, ": " + std::string(range) + " out of range");
    }
    if (bad) return NewParseError(all_layout, all_value, c.text, hold, "");
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Checked only here, once month and year are known: February 29 passes for 2024 and fails for
  // 2023.
  if (day < 1 || day > DaysIn(month, year)) {
    return NewParseError(all_layout, all_value, "", value, ": day out of range");
  }

  ParsedTime t;
  // Fields are first read as UTC wall time, then the offset is subtracted: 12:00 at +02:00 gives
  // 10:00 UTC.
  t.unix_seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  t.nanos = nanos;
  if (offset && !utc) {
    t.unix_seconds -= *offset;
    t.offset_seconds = *offset;
  }
  t.zone = std::string(zone);
  return t;
}

}  // namespace kelvor::base
