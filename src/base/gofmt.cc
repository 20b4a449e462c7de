/*
 * Reimplements pieces of Go's fmt, strconv and time formatting on plain strings. Quote decodes
 * UTF-8 rune by rune and escapes each rune through AppendEscapedRune and the IsPrint
 * approximation. FormatFloatG takes the shortest round-trip digits from std::to_chars and lays
 * them out in fixed or exponent form. DurationString builds its text backwards, as Go does, and
 * reverses it once at the end. The RFC 3339 functions floor nanoseconds to seconds and turn days
 * into dates with CivilFromDays. FormatV recurses through a json::Value and uses FormatFloatG for
 * its numbers; no state is kept between calls.
 */
#include "base/gofmt.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "base/timeparse.h"
#include "base/utf8.h"

namespace kelvor::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
struct RuneRange {
  uint32_t lo, hi;
};

// Runes that Go's unicode.IsPrint rejects, apart from the controls, the
// private-use areas and the unassigned planes handled in IsPrint itself: the
// space separators other than U+0020, the line and paragraph separators, the
// format characters (soft hyphen, zero-width and bidirectional marks, BOM,
// interlinear annotation, tags), and the noncharacters U+FDD0..U+FDEF.
// Unassigned code points inside assigned blocks are treated as printable,
// which is the one place where this differs from Go's tables.
constexpr RuneRange kNotPrint[] = {
    {0x00A0, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xDFFF},
    {0xE000, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

// An approximation of unicode.IsPrint; see kNotPrint.
bool IsPrint(uint32_t r) {
  // ASCII fast path: controls and DEL are not printable, and everything else in 0x20..0x7E is.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;                // C1 controls
  // Masking the low 16 bits catches the last two code points of every plane at once, e.g. 0x1FFFF
  // & 0xFFFE == 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  // The walk relies on kNotPrint being sorted ascending and non-overlapping: the first range whose
  // lo exceeds r proves that r lies in a gap between ranges.
  for (const RuneRange& range : kNotPrint) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

void AppendHex(std::string* out, uint32_t v, int digits) {
  // Emits exactly `digits` nibbles, most significant first and zero-padded; bits of v beyond that
  // width are dropped. AppendHex(out, 0xAD, 4) appends "00ad".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kLowerHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string* out, uint32_t r) {
  // Quote and backslash are checked before IsPrint because both are printable and would otherwise
  // pass through unescaped.
  if (r == '"' || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    utf8::AppendRune(*out, r);
    return;
  }
  switch (r) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out->append("\\x");
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out->append("\\u");
    AppendHex(out, r, 4);
  } else {
    out->append("\\U");
    AppendHex(out, r, 8);
  }
}

// The shortest decimal digits that read back as f (no sign, no leading or
// trailing zeros) and the position of the decimal point: f = 0.digits × 10^point.
struct Decimal {
  std::string digits;
  int point = 0;
};

Decimal ShortestDecimal(double f) {
  Decimal d;
  // Zero yields empty digits and point 0, which FormatFloatG reads as exponent -1 and FormatFixed
  // prints as "0".
  if (f == 0) return d;
  char buf[64];
  // to_chars with a format but no precision gives the shortest text that reads back as the same
  // double; the sign is stripped here and passed on separately as neg.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));  // "d.ddde+XX"
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
  // number.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp);
  // Scientific d.ddd×10^exp equals 0.dddd×10^(exp+1): "1.5e+06" gives digits "15" and point 7.
  d.point = exp + 1;
  return d;
}

std::string FormatExponent(bool neg, const Decimal& d) {
  std::string out = neg ? "-" : "";
  out.push_back(d.digits.empty() ? '0' : d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  // Empty digits come only from zero, which is printed as 0e+00.
  int exp = d.digits.empty() ? 0 : d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  // The exponent is padded to at least two digits, as Go does: 1e+06 and 1e-07, but 1e+100.
  if (exp < 10) out.push_back('0');
  out.append(std::to_string(exp));
  return out;
}

std::string FormatFixed(bool neg, const Decimal& d) {
  std::string out = neg ? "-" : "";
  int nd = static_cast<int>(d.digits.size());
  // The integer part is the digits up to point, padded with zeros: digits "15" with point 7 give
  // 1500000. A point of zero or below leaves a single 0.
  if (d.point > 0) {
    for (int i = 0; i < d.point; i++) out.push_back(i < nd ? d.digits[i] : '0');
  } else {
    out.push_back('0');
  }
  // Fraction digits come from positions point..nd-1, and negative positions are leading zeros:
  // digits "1" with point -3 give frac 4 and "0.0001".
  int frac = std::max(nd - d.point, 0);
  if (frac > 0) {
    out.push_back('.');
    for (int i = 0; i < frac; i++) {
      int j = d.point + i;
      out.push_back(j >= 0 && j < nd ? d.digits[j] : '0');
    }
  }
  return out;
}

void AppendV(std::string* out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull:
      out->append("<nil>");
      return;
    case json::Value::Type::kBool:
      out->append(v.as_bool() ? "true" : "false");
      return;
    case json::Value::Type::kNumber:
      // Every number is formatted as a float64 whatever its literal, as Go's %v shows a decoded
      // any.
      out->append(FormatFloatG(v.as_double()));
      return;
    case json::Value::Type::kString:
      out->append(v.as_string());
      return;
    case json::Value::Type::kArray: {
      out->push_back('[');
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!first) out->push_back(' ');
        first = false;
        AppendV(out, e);
      }
      out->push_back(']');
      return;
    }
    case json::Value::Type::kObject: {
      out->append("map[");
      bool first = true;
      // ToMap sorts keys and keeps the last of duplicate members, matching %v of a Go map.
      for (const auto& [key, e] : v.ToMap()) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(key);
        out->push_back(':');
        AppendV(out, e);
      }
      out->push_back(']');
      return;
    }
  }
}

// Go's fmtFrac: writes the low `prec` digits of v as a fraction without
// trailing zeros (nothing at all when they are zero) and returns v without them.
uint64_t FormatFraction(std::string* rev, uint64_t v, int prec) {
  // print stays false through the low zero digits, so trailing fraction zeros are never written:
  // v=1500000 with prec=6 writes "5." into rev and returns 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev->push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev->push_back('.');
  return v;
}

// do/while so that zero still emits one digit.
void FormatInt(std::string* rev, uint64_t v) {
  do {
    rev->push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

struct CivilDate {
  int64_t year;
  int month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate CivilFromDays(int64_t z) {
  // Shifts the epoch to 0000-03-01 so that each year starts in March and its leap day falls at its
  // end; 146097 is the number of days in a 400-year era.
  z += 719468;
  // Floors the division for negative day counts, so that dates before 0000-03-01 land in the right
  // era.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next civil year in the March-based count. Day 0 traces to
  // yoe 369, doy 306, mp 10 and so to 1970-01-01.
  return {yoe + era * 400 + (month <= 2), month, day};
}

// Rounds toward negative infinity where / truncates: FloorDiv(-1, 86400) is -1, so one second
// before the epoch formats as 1969-12-31T23:59:59.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// "2006-01-02T15:04:05" for the given seconds since the epoch.
std::string FormatDateTime(int64_t secs) {
  int64_t days = FloorDiv(secs, 86400);
  // sod is always in [0, 86400) because days was floored.
  int64_t sod = secs - days * 86400;
  CivilDate c = CivilFromDays(days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sod / 3600, sod / 60 % 60,
                     sod % 60);
}

std::string FormatOffset(long offset_seconds) {
  if (offset_seconds == 0) return "Z";
  char sign = offset_seconds < 0 ? '-' : '+';
  // Offset seconds below a whole minute are dropped: -19800 becomes 330 minutes and prints as
  // "-05:30".
  long abs = std::labs(offset_seconds) / 60;
  return fmt::format("{}{:02d}:{:02d}", sign, abs / 60, abs % 60);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const utf8::Rune r = utf8::Decode(s);
    // An invalid sequence is escaped as its first byte only, and decoding resumes r.size bytes
    // further on.
    if (!r.valid) {
      out.append("\\x");
      AppendHex(&out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(&out, r.value);
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

std::string FormatV(const json::Value& v) {
  std::string out;
  AppendV(&out, v);
  return out;
}

std::string FormatFloatG(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // signbit rather than f < 0, so that -0 prints as "-0".
  bool neg = std::signbit(f);
  Decimal d = ShortestDecimal(f);
  // Exponent form when the exponent is below -4 or at least 6 (Go's rule
  // for the shortest precision); a zero has exponent -1.
  int exp = d.point - 1;
  // 1e6 has exponent 6 and prints as 1e+06, 123456 stays in fixed form, and 0.00001 has exponent
  // -5 and prints as 1e-05.
  if (exp < -4 || exp >= 6) return FormatExponent(neg, d);
  return FormatFixed(neg, d);
}

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Two's complement negation in unsigned arithmetic: for INT64_MIN it yields 2^63, which fits in
  // a uint64.
  if (neg) u = ~u + 1;  // also right for the most negative value
  std::string rev;      // built backwards, as Go does
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec;
    rev.push_back('s');
    // Zero returns early, discarding the 's' already pushed.
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000) {
      prec = 3;
      rev.append("\xB5\xC2");  // "µ" (U+00B5) reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    // prec is the number of digits below the unit (3 for µs, 6 for ms), so 1500000 ns becomes
    // "1.5ms".
    u = FormatFraction(&rev, u, prec);
    FormatInt(&rev, u);
  } else {
    rev.push_back('s');
    // From one second up, the nine nanosecond digits form the fraction and the rest splits into
    // seconds, minutes and hours. 3723500000000 gives "1h2m3.5s", and 3600 s gives "1h0m0s".
    u = FormatFraction(&rev, u, 9);
    FormatInt(&rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      FormatInt(&rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FormatInt(&rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  // rev was filled last character first, so reversing it yields the text; the bytes of µ were
  // pushed in reverse order for exactly this step.
  return std::string(rev.rbegin(), rev.rend());
}

SysTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatRFC3339(SysTime t, bool nanos) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = FloorDiv(ns, 1000000000);
  // frac stays in [0, 1e9) even before the epoch because secs is floored: ns = -1 gives secs -1
  // and frac 999999999.
  int64_t frac = ns - secs * 1000000000;
  std::string out = FormatDateTime(secs);
  if (nanos && frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out.append(digits);
  }
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339Local(SysTime t) {
  int64_t secs = FloorDiv(t.time_since_epoch().count(), 1000000000);
  time_t tt = static_cast<time_t>(secs);
  struct tm local {};
  // When localtime_r fails, the UTC form with Z is returned instead.
  if (localtime_r(&tt, &local) == nullptr) return FormatRFC3339(t);
  // tm_gmtoff is the local offset east of UTC in seconds; adding it first lets the UTC date code
  // print local wall time.
  return FormatDateTime(secs + local.tm_gmtoff) + FormatOffset(local.tm_gmtoff);
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  Result<ParsedTime> t = ParseTime(kLayoutRFC3339, s);
  if (!t.ok()) return t.error();
  int64_t ns;
  // Refuses times whose nanosecond count does not fit in int64, which limits them to about the
  // years 1677 to 2262.
  if (__builtin_mul_overflow(t->unix_seconds, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, t->nanos, &ns)) {
    return Error::New(fmt::format("parsing time {}: time out of range", Quote(s)));
  }
  return SysTime(std::chrono::nanoseconds(ns));
}

}  // namespace kelvor::base
